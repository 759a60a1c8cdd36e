// What the macOS tools print, for tests to hand to the fakes.
#pragma once

#include <string>

namespace tindrell::fakes::macos {

// Builds the answer for the default route. An empty gateway leaves its line out altogether, so a
// reader must cope with a missing line and not just an empty value; the flags and figures stay the
// same either way.
inline std::string route_get_default(const std::string &interface, const std::string &gateway) {
  std::string out = "   route to: default\n"
                    "destination: default\n"
                    "       mask: default\n";
  if (!gateway.empty()) out += "    gateway: " + gateway + "\n";
  out += "  interface: " + interface + "\n";
  out += "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
         " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
         "       0         0         0         0         0         0      1500         0 \n";
  return out;
}

// route -n get for an address whose route points at an interface (a host
// route into a tunnel, a network on the link).
inline std::string route_get_host(const std::string &address, const std::string &interface) {
  // The address appears both as the target and as the destination, and there is no gateway line,
  // so the interface is the only way out that a reader can find. The mtu is 1380 here against 1500
  // for the default route.
  return "   route to: " + address + "\n" + "destination: " + address + "\n" + "  interface: " + interface + "\n" +
         "      flags: <UP,HOST,DONE,STATIC>\n"
         " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
         "       0         0         0         0         0         0      1380         0 \n";
}

// The complaint route gives when it finds no route for the address, in place of the usual table.
inline const std::string ROUTE_GET_NOT_IN_TABLE = "route: writing to routing socket: not in table\n";

// netstat -rna -f inet, with two cloned host routes through en0 (one of them
// to the relay 185.65.134.66) and routes that must not count.
inline const std::string NETSTAT_INET = "Routing tables\n"
                                        "\n"
                                        "Internet:\n"
                                        "Destination        Gateway            Flags               Netif Expire\n"
                                        "default            192.168.1.1        UGScg                 en0       \n"
                                        "127                127.0.0.1          UCS                   lo0       \n"
                                        "127.0.0.1          127.0.0.1          UH                    lo0       \n"
                                        "185.65.134.66      192.168.1.1        UGHWIig               en0   1190\n"
                                        "192.0.2.7          192.168.1.1        UGHWIi                en0   1187\n"
                                        "192.0.2.8          192.168.1.1        UGHS                  en0       \n"
                                        "198.51.100.9       192.168.5.1        UGHWIi                en1    300\n"
                                        "192.168.1          link#6             UCS                   en0      !\n"
                                        "192.168.1.1/32     link#6             UCS                   en0      !\n";

// Only the default route, with the same gateway and interface as in the fuller table: the case
// where a search for cloned host routes must come back empty.
inline const std::string NETSTAT_INET_EMPTY =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0       \n";

// Two rows carry the same cloned host flags, but one is the link-local gateway itself, so flags
// alone do not tell them apart. Addresses may end in a zone such as %en0, the columns are wider
// than in the inet table, and the Expire column is blank, which leaves four fields in a row when
// split on spaces.
inline const std::string NETSTAT_INET6 =
    "Routing tables\n"
    "\n"
    "Internet6:\n"
    "Destination                             Gateway                                 Flags               Netif Expire\n"
    "default                                 fe80::1%en0                             UGcg                  en0       \n"
    "::1                                     ::1                                     UHL                   lo0       \n"
    "2001:db8::5                             fe80::1%en0                             UGHWIi                en0       \n"
    "fe80::1%en0                             fe80::1%en0                             UGHWIi                en0       "
    "\n";

// The first line is a heading and not a service. Names contain spaces and slashes, so a whole line
// is one name; a leading asterisk is a mark and not part of it, and the blank line in the middle
// names nothing.
inline const std::string NETWORK_SERVICES = "An asterisk (*) denotes that a network service is disabled.\n"
                                            "Wi-Fi\n"
                                            "*Bluetooth PAN\n"
                                            "USB 10/100/1000 LAN\n"
                                            "\n"
                                            "Thunderbolt Bridge\n";

// With no servers set the tool prints a sentence, not empty output, so a reader that took each
// line for an address would get this text as a server.
inline std::string no_dns_servers(const std::string &service) {
  return "There aren't any DNS Servers set on " + service + ".\n";
}

// The token sits on the last line, after notices that a reader must pass over. It identifies this
// enable request when pf is released again. Its 19 digits exceed 2^53, so a double could not hold
// it exactly; it is best kept as text.
inline const std::string PFCTL_ENABLE_STDERR = "No ALTQ support in kernel\n"
                                               "ALTQ related functions disabled\n"
                                               "pf enabled\n"
                                               "Token : 6055484013722148793\n";

// Opens with the same two notices but ends without a Token line, so a caller looking for one finds
// nothing to release later.
inline const std::string PFCTL_ALREADY_ENABLED_STDERR = "No ALTQ support in kernel\n"
                                                        "ALTQ related functions disabled\n"
                                                        "pfctl: pf already enabled\n";

} // namespace tindrell::fakes::macos
