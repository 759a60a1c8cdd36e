// tindrell: the command-line client. Wires the real terminal, clock, programs
// and streams; everything else lives in the library.
#include <iostream>

#include "cli.hpp"
#include "output.hpp"
#include "system.hpp"

int main(int argc, char **argv) {
  using namespace tindrell::cli;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ProcessEnvironment environment;
  tindrell::SystemProgramRunner runner;
  SystemTerminal terminal(runner);
  SystemClock clock;
  System system{environment, terminal, clock, runner};
  FdOutput out_buffer(1);
  std::ostream out(&out_buffer);
  Console console{out, std::cerr, 0, [&out_buffer] { return out_buffer.error(); }};
  return cli_main(args, console, system);
}
