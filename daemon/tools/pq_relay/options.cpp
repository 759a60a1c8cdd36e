/*
 * Turns the argument list into an Options value or an error text. Plain switches set a bool, while
 * the other flags take the next argument as their value, which goes through number() when the
 * field is numeric. The first error ends the parse, so the caller gets either a complete Options
 * or a message.
 */
#include "options.hpp"

#include <charconv>

namespace tindrell::pq_relay {

const char *const USAGE =
    "usage: tindrell-pq-relay [--listen ADDRESS] [--port PORT] [--count N] [--hook PROGRAM]\n"
    "                         [--close-after N] [--bad-magic] [--bad-version] [--silent] [--random-ciphertext]\n"
    "\n"
    "Serves the relay's side of the post-quantum key exchange on an IPv4 address\n"
    "(default 127.0.0.1, port 1337). It prints \"listening on ADDRESS:PORT\" once,\n"
    "then for every completed exchange one line\n"
    "  exchange public_key=HEX preshared_key=HEX\n"
    "with the client's fresh WireGuard public key and the shared secret. A hook\n"
    "PROGRAM is run (without a shell) with the public key as its argument and the\n"
    "preshared key on its standard input, so that it can re-key the WireGuard peer.\n"
    "\n"
    "Misbehaviour for tests: --close-after N sends only N answer bytes;\n"
    "--bad-magic and --bad-version spoil the header; --silent reads the request\n"
    "and never answers; --random-ciphertext answers with random bytes.\n";

namespace {

// T sets the accepted range: for a uint16_t port "65535" passes and "65536" is an error. Parsing
// must also reach the end of the text, so "80x" is refused because from_chars stops at the x.
template <class T> Result<T> number(const std::string &flag, const std::string &text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail(flag + ": not a number: " + text);
  return value;
}

} // namespace

Result<Options> parse_options(const std::vector<std::string> &args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Moves the loop's own index on, so that the value is not read as a flag next: with "--port
    // 80", i goes from 0 to 1 here and the loop then steps to 2. The reference a still names the
    // flag.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(a + " needs a value");
      return args[++i];
    };
    if (a == "-h" || a == "--help")
      o.help = true;
    else if (a == "--bad-magic")
      o.bad_magic = true;
    else if (a == "--bad-version")
      o.bad_version = true;
    else if (a == "--silent")
      o.silent = true;
    else if (a == "--random-ciphertext")
      o.random_ciphertext = true;
    else if (a == "--listen" || a == "--port" || a == "--count" || a == "--hook" || a == "--close-after") {
      auto v = value();
      if (!v) return std::move(v).take_error();
      if (a == "--listen")
        o.listen = *v;
      else if (a == "--hook")
        o.hook = *v;
      else if (a == "--port") {
        auto n = number<std::uint16_t>(a, *v);
        if (!n) return std::move(n).take_error();
        o.port = *n;
      } else if (a == "--count") {
        auto n = number<std::uint64_t>(a, *v);
        if (!n) return std::move(n).take_error();
        o.count = *n;
      } else {
        auto n = number<std::size_t>(a, *v);
        if (!n) return std::move(n).take_error();
        o.close_after = *n;
      }
    } else
      return fail("unknown option: " + a);
  }
  // A repeated flag keeps its last value. Help does not stop the loop, so an unknown option after
  // --help is still an error.
  return o;
}

} // namespace tindrell::pq_relay
