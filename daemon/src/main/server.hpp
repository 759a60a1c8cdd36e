// The control socket's server side: one connection, one request, one answer.
#pragma once

#include <memory>
#include <string_view>

#include "main/services.hpp"
#include "main/state.hpp"
#include "main/status_view.hpp"
#include "platform/unique_fd.hpp"
#include "tindrell/messages.hpp"

namespace tindrell::daemon {

// Exactly what a peer that may not use the service receives.
inline constexpr std::string_view REFUSAL = "{\"result\":\"error\",\"message\":\"not allowed\"}\n";

// Root and the user at the console may drive the service; when the console
// cannot be examined, only root.
bool peer_allowed(const PeerCheck &peers, int fd);

// Vets the peer, reads one request line within REQUEST_TIME_LIMIT, vets the
// peer again, runs the request, answers and closes. Never fails outward:
// every failure is an error answer or a silent close.
void serve_client(Daemon &daemon, platform::UniqueFd connection);

// The answer to a request that was read and decoded. A status is answered
// from what the last release of the lock published, without waiting for it;
// any other request takes the lock (unless another step already refused
// it), runs it, builds the status under the lock and gives the answer after
// releasing it.
Response handle_request(Daemon &daemon, const Request &request);

// Runs one request with the lock held; an error text or nothing.
// `took_over_connect`: the request superseded a connect that stood and waits
// without the lock (see `supersede_waits`).
Result<void> dispatch(const Services &services, DaemonState &state, const Request &request,
                      bool took_over_connect = false);

// Saved; a live tunnel is rebuilt with the new setting, and a connect the
// request took over is made again with it.
Result<void> apply_settings(const Services &services, DaemonState &state, bool took_over_connect);

} // namespace tindrell::daemon
