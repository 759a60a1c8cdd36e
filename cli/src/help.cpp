/*
 * Holds the usage text that the dispatcher prints for `help`, the word that -h and --help also
 * become.
 */
#include "commands.hpp"

namespace tindrell::cli {

// The declaration in commands.hpp must stay included, since a const defined at namespace scope
// without it would be local to this file. Line breaks and indentation are printed as they stand,
// and the dispatcher adds the last newline. Keep the exit codes listed here in step with
// exit_code().
const char *const HELP_TEXT = R"(tindrell: WireGuard VPN, no logs.

Usage: tindrell <command> [options]

Commands:
  status                    Show the connection (default)
  connect [LOCATION]        Connect to a country code or name, or `auto` for the
                            fastest (default: last used)
  disconnect                Disconnect and restore the normal network
  unblock                   Restore internet even if the network service is
                            stopped or broken (then as root / administrator)
  locations                 List available locations
  login [ACCOUNT_NUMBER]    Log in (asks for the number if omitted)
  logout                    Log out and remove this device from the account
  account                   Show time left on the account
  set kill-switch on|off    Block traffic if the tunnel drops
  set local-network on|off  Let LAN traffic (printers, AirDrop) bypass the VPN
  set block-ads on|off      Block ads and trackers with the relay's DNS
  version                   Show the version

Options:
  --json                    Print the daemon's status as JSON
  -w, --watch               With status: keep printing changes (Ctrl-C to stop)
  -h, --help                Show this help

Exit codes: 0 ok, 1 failed, 2 bad usage, 3 network service not running.)";

} // namespace tindrell::cli
