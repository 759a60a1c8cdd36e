// The scripted control plane of the tests (fake_control_plane.py), run as a
// child process on 127.0.0.1 and driven over its standard input and output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tindrell::testing {

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::size_t repeat = 1; // the body is sent this many times over
  std::map<std::string, std::string> headers;
  bool hang = false; // never answer
  // Hang up after this many bytes of the announced body.
  std::optional<std::size_t> cut;

  static FakeAnswer json(int status, std::string body) {
    FakeAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static FakeAnswer never() {
    FakeAnswer a;
    a.hang = true;
    return a;
  }
};

struct RecordedRequest {
  std::string method;
  std::string version; // "HTTP/1.1"
  int client_port = 0; // the same port for a reused connection
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any case), if sent.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeControlPlane {
public:
  enum class Mode { Http, Https, HttpsWrongName };
  explicit FakeControlPlane(Mode mode = Mode::Http);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane &) = delete;
  FakeControlPlane &operator=(const FakeControlPlane &) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a final "/".
  std::string base_url() const;
  int port() const { return port_; }

  // Answers for a path, used in turn; the last one repeats.
  void script(const std::string &path, const std::vector<FakeAnswer> &answers);
  std::vector<RecordedRequest> requests();
  std::vector<RecordedRequest> requests_to(std::string_view path);
  void clear();

  // The test CA that signed the server certificate, and an unrelated one.
  std::string ca_pem() const;
  std::string other_ca_pem() const;

private:
  std::string command(const std::string &line);

  Mode mode_;
  std::string dir_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  int port_ = 0;
};

} // namespace tindrell::testing
