// The executable's entry: the start URL is fixed per executable at build time; the command line is ignored.
#include "main/process_entry.hpp"
#include "main/startup.hpp"

namespace {

velocanto::Expected<void, std::string> program_main() { return velocanto::run_main(VELOCANTO_START_URL); }

}  // namespace

int main() { return velocanto::run_entry(&program_main); }
