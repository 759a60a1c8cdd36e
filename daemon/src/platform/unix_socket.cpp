/*
 * Opens Unix stream sockets as client or listener and reads protocol messages from them.
 * listen_unix probes the path with socket_in_use first, so it removes an existing socket file only
 * when the probe finds no listener. read_message gathers chunks into a secret text until the
 * message is complete.
 */
#include "platform/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "crypto/secret.hpp"
#include "tindrell/os_descriptors.hpp"
#include "tindrell/os_error.hpp"

namespace tindrell::platform {
namespace {

Result<UnixAddress> address_of(const std::string &path) {
  auto address = unix_address(path);
  if (!address) return fail(path + ": " + os_error_text(ENAMETOOLONG));
  return *address;
}

} // namespace

std::string engine_socket_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += name;
  path += ".sock";
  return path;
}

Result<UniqueFd> connect_unix(const std::string &path) {
  auto fd = tindrell::connect_unix(path);
  if (fd) return std::move(fd).value();
  const ConnectFailure &failure = fd.error();
  // Only the `system` reason uses the stored error number; any other is reported as a name too
  // long.
  return fail(path + ": " +
              os_error_text(failure.reason == ConnectFailure::Reason::system ? failure.err : ENAMETOOLONG));
}

bool socket_in_use(const std::string &path, std::chrono::milliseconds limit) {
  auto address = unix_address(path);
  if (!address) return false;
  // On the steady clock, so that setting the wall clock cannot stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueFd fd = open_socket(AF_UNIX, SOCK_STREAM);
  if (!fd || ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address->address), address->length) == 0) return true;
  // A full backlog refuses a connect that may not wait; one still pending
  // at the limit belongs to a listener that is there but does not take it.
  if (errno == EAGAIN) return true;
  // These two leave the connect under way; others, such as ENOENT or ECONNREFUSED, mean that
  // nobody listens.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!ready_before(fd.get(), POLLOUT, deadline)) return true;
  // Readiness only says that the connect has finished; SO_ERROR tells how.
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) return false;
  return err == 0 || err == EAGAIN;
}

Result<UniqueFd> listen_unix(const std::string &path) {
  auto address = address_of(path);
  if (!address) return std::move(address).take_error();
  if (socket_in_use(path)) return fail(path + ": the socket is in use");
  struct stat info {};
  // lstat does not follow links, so a symbolic link here is refused as not a socket and left in
  // place.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return fail(path + ": not a socket");
    ::unlink(path.c_str());
  }
  UniqueFd fd = open_socket(AF_UNIX, SOCK_STREAM);
  if (!fd) return fail(path + ": " + os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address->address), address->length) != 0)
    return fail(path + ": " + os_error_text(errno));
  // The mode is set before listen, so no client can connect while the file still has the
  // permissions bind gave it.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
    // Saved first, since the unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return fail(path + ": " + os_error_text(err));
  }
  return fd;
}

Result<crypto::SecretText> read_message(int fd, std::size_t limit) {
  // Room for every usual answer; a longer one moves to a bigger buffer,
  // wiping the old.
  constexpr std::size_t USUAL = 16 * 1024;
  crypto::SecretText text = crypto::SecretText::reserved(USUAL);
  crypto::Wiped<std::array<char, 4096>> chunk;
  while (true) {
    // Tested before each read, so a complete message never waits for more. With a limit of 10, a
    // 12-byte chunk ending in an empty line is still returned, because the limit is tested after
    // this.
    if (text.view().ends_with("\n\n") || text.view() == "\n") return text;
    if (text.size() > limit) return fail("message too long");
    auto n = receive_some(fd, chunk.value.data(), chunk.value.size());
    if (!n) return std::move(n).take_error();
    // A peer that closes early yields the text so far, possibly empty, and no error.
    if (*n == 0) return text;
    text += std::string_view(chunk.value.data(), *n);
  }
}

} // namespace tindrell::platform
