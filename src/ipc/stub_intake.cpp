// Temporary stand-in until request intake lands: messages are ignored.
#include "ipc/ipc.hpp"

namespace velocanto::ipc {

void handle_ipc_message(const IpcHandlerState&, shell::IpcMessage) {}

}  // namespace velocanto::ipc
