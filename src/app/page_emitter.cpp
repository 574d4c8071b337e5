/*
 * Builds the JavaScript text of page events and hands finished scripts to the sender under the
 * emitter's lock. event_script quotes the event name through append_json_quoted but pastes the
 * payload in unchanged, so the payload must already be valid JSON.
 */
#include "app/page_emitter.hpp"

namespace velocanto::app {

void post_script(const PageEmitter& emitter, PageScript script) {
  std::lock_guard lock(emitter.mutex_);
  if (emitter.sender_->send(std::move(script))) emitter.sender_->wake();
}

void append_json_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // The unsigned cast keeps bytes from 0x80 up out of the control range, so UTF-8 sequences pass
    // through whole.
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0f]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_quoted(out, text);
  return out;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string script = "native._emit(";
  // The 4 covers two quotes, the comma and the closing parenthesis.
  script.reserve(script.size() + event.size() + payload_json.size() + 4);
  append_json_quoted(script, event);
  script.push_back(',');
  script.append(payload_json);
  script.push_back(')');
  return script;
}

}  // namespace velocanto::app
