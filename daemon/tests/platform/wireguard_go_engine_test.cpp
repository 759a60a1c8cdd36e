// The real engine, in two network namespaces made by the test and joined by a
// veth pair: a second wireguard-go plays the relay. Needs root, /dev/net/tun
// and wireguard-go; skipped with a message otherwise.
#include "platform/wireguard_go_engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/engine_folders.hpp"
#include "platform/private_mount_child.hpp"
#include "platform/unix_socket.hpp"
#include "stopped_listener.hpp"

// Drives the engine factory through its whole life: making an engine, talking to its configuration
// socket, losing, dropping and stopping it, and clearing what dead ones left behind. The fixture
// builds two namespaces, makes a factory inside each, and tears down engines first, then
// factories, namespaces and the folder. Tests outside the fixture need no namespaces: they use a
// fake engine, a blocked socket or hand-made folders. Requests go over the public socket with
// uapi_exchange, and effects that take time are polled with eventually. Checks made without
// polling are deliberate: they state what must already hold when a call returns.
extern char **environ;

namespace tindrell::platform {
namespace {

using namespace std::chrono_literals;

// RFC 7748 test keys.
constexpr const char *CLIENT_PRIVATE = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
// Each side is configured with its own private key and the other side's public key, in the hex
// form the configuration protocol takes.
constexpr const char *CLIENT_PUBLIC = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char *RELAY_PRIVATE = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char *RELAY_PUBLIC = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// Runs a program found on PATH with its standard output discarded, and waits for it. Returns the
// exit status, or -1 when it could not be started or was ended by a signal. The arguments are
// taken by value because argv points into their buffers.
int run(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error instead of setting errno. pid is not set then, so it must not
  // be waited for.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs f on a thread that has entered the named network namespace; threads
// and children it starts stay there.
void in_netns(const std::string &ns, const std::function<void()> &f) {
  // setns moves only the calling thread, so a short-lived one is used and the test's own thread
  // stays where it was. The join keeps the captured references valid. A failed ASSERT leaves only
  // this lambda: f is not run, the failure is recorded, and the caller goes on.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // CLONE_NEWNET makes the call fail if the descriptor is of another kind of namespace. Once
    // entered, the namespace is held by the thread itself, so the descriptor can be closed before
    // f runs.
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    f();
  });
  t.join();
}

// Sends one request and collects the answer until the other side closes. Failures come back as
// text instead of ending the test, so that a comparison with the expected answer fails and prints
// the cause.
std::string uapi_exchange(const std::string &path, const std::string &request) {
  auto fd = connect_unix(path);
  if (!fd) return fd.error();
  set_receive_timeout(fd->get(), 5s);
  if (!write_all(fd->get(), request)) return "write failed";
  std::string answer;
  std::array<char, 4096> chunk{};
  ssize_t n;
  // Zero means the other side closed, a negative value an error or the five-second timeout. Both
  // end the loop, so an answer cut short by the timeout is returned as far as it came.
  while ((n = ::recv(fd->get(), chunk.data(), chunk.size(), 0)) > 0)
    answer.append(chunk.data(), n);
  return answer;
}

// The number after the first line that starts with `key`, or none. The leading newline keeps a key
// from matching the tail of a longer one, and also means a key on the very first line is not
// found.
std::optional<std::uint64_t> field(const std::string &answer, const std::string &key) {
  auto at = answer.find("\n" + key + "=");
  if (at == std::string::npos) return std::nullopt;
  // The 2 covers the newline and the equals sign: for "\ntx_bytes=148\n" with the 8-byte key
  // tx_bytes, reading starts 10 bytes after the match, and stoull stops at the next newline,
  // giving 148.
  return std::stoull(answer.substr(at + key.size() + 2));
}

// Sends UDP datagrams to the relay's tunnel address, which the client's route leads into utun10.
// Nothing has to receive them: the tests need only the traffic, which makes the engine shake hands
// and count bytes. Send errors are ignored for that reason. A size of 0 still makes an IP packet.
void send_datagrams(const std::string &ns, int count, std::size_t size) {
  in_netns(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.64.0.1", &to.sin_addr);
    std::string payload(size, 'x');
    for (int i = 0; i < count; ++i)
      (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ::close(fd);
  });
}

// Polls `done` until it is true or the limit has passed. The first try comes before any sleep, so
// a condition already met costs nothing. The time is looked at only between tries, so a slow
// `done` can overrun the limit.
template <class F> bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Holds the namespaces, the folder, the factories and the engines of one test. Tests put engines
// into relay_engine_ and client_engines_ so that TearDown can drop them before the namespaces go,
// also after a failed assertion.
class WireguardGoEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip returns from SetUp, but TearDown still runs. That is why it checks made_ and dir_
    // before it removes anything.
    if (::geteuid() != 0) GTEST_SKIP() << "the real engine test needs root";
    if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "the real engine test needs /dev/net/tun";
    if (!find_program("wireguard-go")) GTEST_SKIP() << "the real engine test needs wireguard-go on PATH";
    std::string templ = (std::filesystem::temp_directory_path() / "engine-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    // Namespace names are shared by the whole machine; the process id keeps two test runs at the
    // same time apart.
    client_ns_ = "tdr-" + std::to_string(::getpid()) + "-c";
    relay_ns_ = "tdr-" + std::to_string(::getpid()) + "-r";
    // Set before the first namespace is made, so that a failure halfway through still has TearDown
    // delete both. Deleting one that was never made only gives an exit status that is ignored
    // there.
    made_ = true;
    ASSERT_EQ(run({"ip", "netns", "add", client_ns_}), 0);
    ASSERT_EQ(run({"ip", "netns", "add", relay_ns_}), 0);
    // The peer end is created directly in the relay's namespace, so it needs no separate move.
    ASSERT_EQ(run({"ip", "-n", client_ns_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
                   relay_ns_}),
              0);
    // A /30 has just two host addresses, .1 for the client and .2 for the relay. These are the
    // outer addresses; the tunnel's own are the 10.64.0.x ones.
    ASSERT_EQ(run({"ip", "-n", client_ns_, "addr", "add", "172.31.250.1/30", "dev", "veth0"}), 0);
    ASSERT_EQ(run({"ip", "-n", relay_ns_, "addr", "add", "172.31.250.2/30", "dev", "veth1"}), 0);
    for (const auto &[ns, dev] : {std::pair{client_ns_, "veth0"}, std::pair{relay_ns_, "veth1"}}) {
      ASSERT_EQ(run({"ip", "-n", ns, "link", "set", dev, "up"}), 0);
      ASSERT_EQ(run({"ip", "-n", ns, "link", "set", "lo", "up"}), 0);
    }
  }

  // The order matters: engines go before the factories that made them, and both before the
  // namespaces and the folder they use.
  void TearDown() override {
    client_engines_.clear();
    pid_t relay_pid = -1;
    // The pid has to be read now, as it cannot be asked for once the engine is dropped.
    if (auto *relay = dynamic_cast<WireguardGoEngine *>(relay_engine_.get())) relay_pid = relay->pid();
    relay_engine_.reset();
    if (relay_pid > 0) {
      // Signal 0 only asks whether the process exists. An ended child that nobody has waited for
      // still does, so ESRCH means that it was reaped as well.
      EXPECT_TRUE(eventually([&] { return ::kill(relay_pid, 0) != 0 && errno == ESRCH; }));
    }
    client_factory_.reset();
    relay_factory_.reset();
    if (made_) {
      run({"ip", "netns", "del", client_ns_});
      run({"ip", "netns", "del", relay_ns_});
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The factory is made inside the namespace, while create is later called from the test's
  // ordinary thread. The interfaces still appear in `ns`, so it is the place where the factory is
  // made that decides. Each side has its own socket folder, but both share dir_ for private
  // folders.
  std::unique_ptr<EngineFactory> factory_in(const std::string &ns, const std::string &sockets) {
    std::filesystem::create_directory(dir_ + "/" + sockets);
    std::unique_ptr<EngineFactory> factory;
    in_netns(ns, [&] {
      factory = make_wireguard_go_factory({.socket_dir = dir_ + "/" + sockets + "/", .private_base = dir_});
    });
    return factory;
  }

  // The client's engine on utun10, kept in client_engines_; null when it
  // could not be made.
  WireguardGoEngine *start_client_engine() {
    client_factory_ = factory_in(client_ns_, "client");
    auto created = client_factory_->create("utun10", 2);
    if (!created.ok()) {
      ADD_FAILURE() << created.error();
      return nullptr;
    }
    // Moving the unique_ptr does not move the engine, so this pointer stays good until
    // client_engines_ lets go of it. It is also null if the factory made another type of engine.
    auto *engine = dynamic_cast<WireguardGoEngine *>(created->get());
    client_engines_.push_back(std::move(*created));
    return engine;
  }

  bool link_exists(const std::string &name) { return run({"ip", "-n", client_ns_, "link", "show", name}) == 0; }

  std::string dir_, client_ns_, relay_ns_;
  bool made_ = false;
  // Declared before the engines: members are destroyed in reverse order, so the engines would go
  // first here too.
  std::unique_ptr<EngineFactory> client_factory_, relay_factory_;
  std::unique_ptr<Engine> relay_engine_;
  std::vector<std::unique_ptr<Engine>> client_engines_;
};

// Follows one tunnel from two fresh engines to a handshake, counted traffic, a refused second
// engine, the drop, and a name taken by a foreign device. The steps build on each other, so their
// order cannot be changed.
TEST_F(WireguardGoEngineTest, HandshakeCountersTakenUnitsAndDrop) {
  relay_factory_ = factory_in(relay_ns_, "relay");
  auto relay = relay_factory_->create("wgrelay", 2);
  ASSERT_TRUE(relay.ok()) << relay.error();
  relay_engine_ = std::move(*relay);
  const std::string relay_socket = relay_factory_->socket_dir() + "wgrelay.sock";
  // The relay gets a fixed port but no endpoint for its peer: it learns the client's address from
  // the client's handshake. The empty line at the end closes the request.
  ASSERT_EQ(uapi_exchange(relay_socket, std::string("set=1\nprivate_key=") + RELAY_PRIVATE +
                                            "\nlisten_port=51820\nreplace_peers=true\npublic_key=" + CLIENT_PUBLIC +
                                            "\nreplace_allowed_ips=true\nallowed_ip=10.64.0.2/32\n\n"),
            "errno=0\n\n");
  ASSERT_EQ(run({"ip", "-n", relay_ns_, "addr", "add", "10.64.0.1/32", "dev", "wgrelay"}), 0);
  ASSERT_EQ(run({"ip", "-n", relay_ns_, "link", "set", "wgrelay", "up"}), 0);
  // A /32 address brings no route to the other end, so each side adds one by hand.
  ASSERT_EQ(run({"ip", "-n", relay_ns_, "route", "add", "10.64.0.2/32", "dev", "wgrelay"}), 0);

  client_factory_ = factory_in(client_ns_, "client");
  auto created = client_factory_->create("utun10", 2);
  ASSERT_TRUE(created.ok()) << created.error();
  auto *engine = dynamic_cast<WireguardGoEngine *>(created->get());
  ASSERT_NE(engine, nullptr);
  // Copied because the test still looks for this process after the engine object is gone.
  const pid_t pid = engine->pid();
  client_engines_.push_back(std::move(*created));
  const std::string socket = client_factory_->socket_dir() + "utun10.sock";
  ASSERT_TRUE(link_exists("utun10"));

  // Before any handshake the handshake keys are absent, though wireguard-go
  // itself reports zeros for a peer (one without an endpoint cannot start one).
  ASSERT_EQ(uapi_exchange(socket, std::string("set=1\nprivate_key=") + CLIENT_PRIVATE +
                                      "\nreplace_peers=true\npublic_key=" + RELAY_PUBLIC + "\n\n"),
            "errno=0\n\n");
  std::string before = uapi_exchange(socket, "get=1\n");
  EXPECT_TRUE(before.ends_with("errno=0\n\n")) << "answer of " << before.size() << " bytes";
  // Shows that the peer is in the answer, so the missing handshake keys below are not just the
  // result of an empty peer list.
  EXPECT_NE(before.find("\ntx_bytes=0\n"), std::string::npos);
  EXPECT_EQ(before.find("last_handshake_time"), std::string::npos);
  // Replaces the peer set above by one with an endpoint, which lets the client start the
  // handshake.
  ASSERT_EQ(uapi_exchange(socket, std::string("set=1\nreplace_peers=true\npublic_key=") + RELAY_PUBLIC +
                                      "\nendpoint=172.31.250.2:51820\npersistent_keepalive_interval=25\n"
                                      "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n\n"),
            "errno=0\n\n");

  ASSERT_EQ(run({"ip", "-n", client_ns_, "addr", "add", "10.64.0.2/32", "dev", "utun10"}), 0);
  ASSERT_EQ(run({"ip", "-n", client_ns_, "link", "set", "utun10", "up"}), 0);
  ASSERT_EQ(run({"ip", "-n", client_ns_, "route", "add", "10.64.0.1/32", "dev", "utun10"}), 0);

  std::string answer;
  // Each try sends an empty datagram, giving the engine a reason to shake hands, and then asks
  // again. The last answer is kept for the checks below.
  ASSERT_TRUE(eventually(
      [&] {
        send_datagrams(client_ns_, 1, 0);
        answer = uapi_exchange(socket, "get=1\n");
        return field(answer, "last_handshake_time_sec").has_value();
      },
      10s));
  // The field is an age, not a time of day: a clock time in seconds would be far above 5.
  EXPECT_LE(*field(answer, "last_handshake_time_sec"), 5u);
  EXPECT_LT(*field(answer, "last_handshake_time_nsec"), 1'000'000'000u);
  const auto tx = field(answer, "tx_bytes").value_or(0), rx = field(answer, "rx_bytes").value_or(0);
  EXPECT_GT(tx, 0u);
  EXPECT_GT(rx, 0u);
  // 20 datagrams of 1000 bytes are 20,000 bytes of payload. Headers come on top, so the counter
  // must pass tx + 20'000 once all of them are sent; it is polled because sending returns before
  // the engine has counted.
  send_datagrams(client_ns_, 20, 1000);
  ASSERT_TRUE(
      eventually([&] { return field(uapi_exchange(socket, "get=1\n"), "tx_bytes").value_or(0) >= tx + 20'000; }));

  // A unit whose socket we serve is taken.
  auto again = client_factory_->create("utun10", 2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), socket + ": the socket is in use");

  // Dropping: the socket goes at once, the interface and the child soon after.
  client_engines_.clear();
  // Not polled, unlike the checks after it: the path must be free by the time the drop returns.
  EXPECT_NE(::access(socket.c_str(), F_OK), 0);
  EXPECT_TRUE(eventually([&] { return !link_exists("utun10"); }));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  // dir_ also holds the socket folders, so only names with the engine prefix are counted.
  EXPECT_TRUE(eventually([&] {
    std::size_t left = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
      left += e.path().filename().string().starts_with("tindrell-engine.");
    return left == 1; // only the relay's
  }));

  // utun10 taken by another device: creation fails with wireguard-go's own
  // words and the next unit comes up.
  ASSERT_EQ(run({"ip", "-n", client_ns_, "link", "add", "utun10", "type", "veth", "peer", "name", "utun10p"}), 0);
  auto busy = client_factory_->create("utun10", 2);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().starts_with("Failed to create TUN device")) << busy.error();
  auto next = client_factory_->create("utun11", 2);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(link_exists("utun11"));
  EXPECT_TRUE(uapi_exchange(client_factory_->socket_dir() + "utun11.sock", "get=1\n").ends_with("errno=0\n\n"));
  // Resets the unique_ptr inside the result, which drops the engine.
  next->reset();
  EXPECT_TRUE(eventually([&] { return !link_exists("utun11"); }));
}

TEST_F(WireguardGoEngineTest, AChildThatDiesIsNoticedAtOnce) {
  auto *engine = start_client_engine();
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engine->running());
  ASSERT_EQ(::kill(engine->pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !engine->running(); }));
  // Dropped after its death: reaped, socket and private folder gone.
  const pid_t pid = engine->pid();
  client_engines_.clear();
  // A killed child remains as a zombie that signal 0 still finds, so this passes only once the
  // drop has reaped it.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  // No relay runs in this test, so not a single engine folder may be left.
  for (const auto &e : std::filesystem::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().starts_with("tindrell-engine.")) << e.path();
}

// A child that ignores SIGTERM, stopped here, is killed after a short grace:
// it no longer holds its interface for as long as the service runs.
TEST_F(WireguardGoEngineTest, AStoppedChildIsKilledWhenDropped) {
  auto *engine = start_client_engine();
  ASSERT_NE(engine, nullptr);
  const pid_t pid = engine->pid();
  // A stopped process acts on no SIGTERM until it is continued, but SIGKILL ends it even so.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  client_engines_.clear();
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 30s));
  EXPECT_TRUE(eventually([&] { return !link_exists("utun10"); }, 30s));
}

// The service's stop ends a stopped engine, dropped or not, before the
// process goes: a stopped child holds the SIGTERM of its drop, and its
// parent-death signal, for as long as it stays stopped.
TEST_F(WireguardGoEngineTest, TheStopEndsStoppedEnginesAndTheirInterfaces) {
  client_factory_ = factory_in(client_ns_, "client");
  std::vector<pid_t> pids;
  for (const char *name : {"utun10", "utun11"}) {
    auto created = client_factory_->create(name, 2);
    ASSERT_TRUE(created.ok()) << created.error();
    pids.push_back(dynamic_cast<WireguardGoEngine &>(**created).pid());
    ASSERT_EQ(::kill(pids.back(), SIGSTOP), 0);
    client_engines_.push_back(std::move(*created));
  }
  // The factory must still know an engine whose object is gone, or end_all would miss this one.
  client_engines_.erase(client_engines_.begin()); // utun10 dropped, utun11 still held
  const auto started = std::chrono::steady_clock::now();
  client_factory_->end_all();
  // The engines have to be ended side by side. The grace is at least 1.9 s, as the next test
  // measures, so two in turn would take 3.8 s or more.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
  // Checked once, without polling: both must be reaped before end_all returns.
  for (pid_t pid : pids)
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid << " is still there";
  EXPECT_TRUE(eventually([&] { return !link_exists("utun10") && !link_exists("utun11"); }));
  client_engines_.clear(); // dropping an engine already ended is harmless
}

// An engine that ignores SIGTERM, one of them stopped: both are killed at
// the end of the grace and reaped before the stop returns.
TEST(WireguardGoFactory, TheStopKillsEnginesThatIgnoreSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private mount needs root";
  // The fake makes no interface, so neither /dev/net/tun nor wireguard-go is needed here.
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the fake engine needs /usr/bin/python3";
  std::string templ = (std::filesystem::temp_directory_path() / "engine-stop.XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::filesystem::path dir = templ;
  const std::filesystem::path fake = dir / "stubborn-engine";
  // Answers on its configuration socket, in its private folder, and takes
  // no notice of SIGTERM.
  std::ofstream(fake) << R"(#!/usr/bin/python3
import signal, socket, sys
signal.signal(signal.SIGTERM, signal.SIG_IGN)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("/var/run/wireguard/" + sys.argv[-1] + ".sock")
s.listen(8)
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(b"errno=0\n\n")
    c.close()
)";
  // The temporary stream above is closed at the end of its statement. That must come before the
  // start, because Linux refuses to run a file that is open for writing.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  {
    auto factory = make_wireguard_go_factory(
        {.socket_dir = (dir / "sockets/").string(), .private_base = dir.string(), .program = fake.string()});
    std::vector<std::unique_ptr<Engine>> engines;
    std::vector<pid_t> pids;
    for (const char *name : {"utun10", "utun11"}) {
      auto created = factory->create(name, 1);
      ASSERT_TRUE(created.ok()) << created.error();
      pids.push_back(dynamic_cast<WireguardGoEngine &>(**created).pid());
      engines.push_back(std::move(*created));
    }
    // One engine is stopped and dropped, the other runs and is held, so both ways of ignoring
    // SIGTERM meet the same end_all.
    ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);
    engines.erase(engines.begin());
    const auto started = std::chrono::steady_clock::now();
    factory->end_all();
    const auto took = std::chrono::steady_clock::now() - started;
    // The running fake never leaves by itself, so a shorter time would mean it was killed before
    // its grace was over.
    EXPECT_GE(took, 1900ms); // the grace was given
    EXPECT_LT(took, 3500ms);
    for (pid_t pid : pids)
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid << " is still there";
  }
  std::filesystem::remove_all(dir);
}

// Another program's stopped listener on a unit's socket (on a Mac the folder
// is shared with every such program): the unit counts as taken, at once.
TEST(WireguardGoFactory, AStoppedListenerOnTheSocketTakesTheUnitWithoutAWait) {
  std::string templ = (std::filesystem::temp_directory_path() / "engine-probe.XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::filesystem::path dir = templ;
  std::filesystem::create_directory(dir / "sockets");
  const std::string socket = (dir / "sockets" / "utun10.sock").string();
  // Kept until the end of the test: its queued connections are what keeps the backlog full.
  auto stopped = fixtures::stopped_listener_at(socket);
  ASSERT_TRUE(stopped);
  // Shared with the creating thread, which is left behind should it hang.
  std::shared_ptr<EngineFactory> factory = make_wireguard_go_factory(
      {.socket_dir = (dir / "sockets/").string(), .private_base = dir.string(), .program = "sh"});
  // The thread holds its own references to the promise and the factory. If the wait below fails
  // and the test returns, both still exist for a thread that finishes later.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  const auto started = std::chrono::steady_clock::now();
  std::thread([factory, answer] {
    auto created = factory->create("utun10", 1);
    answer->set_value(created.ok() ? "created" : created.error());
  }).detach();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready) << "the factory waits on the stopped listener";
  EXPECT_EQ(future.get(), socket + ": the socket is in use");
  EXPECT_LT(std::chrono::steady_clock::now() - started, SOCKET_PROBE_LIMIT + 500ms);
  std::filesystem::remove_all(dir);
}

// Folders of engines that are gone go at the factory's start; those still in
// use stay: one whose lock is held, and one mounted by a live process (an
// engine whose maker did not lock it).
TEST(EngineFolders, StaleOnesGoAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the mount namespace needs root";
  std::string templ = (std::filesystem::temp_directory_path() / "engine-folders.XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::filesystem::path base = templ;
  const std::filesystem::path mount_point = base / "wireguard";
  std::filesystem::create_directory(mount_point);
  // Makes a folder in the base and returns its path, so that a case can be set up and used in one
  // expression.
  auto folder = [&](const std::string &name) {
    std::filesystem::create_directory(base / name);
    return base / name;
  };
  folder("tindrell-engine.empty1");
  std::ofstream(folder("tindrell-engine.sock01") / "utun10.sock") << "";
  folder("tindrell-engine.sub001");
  // A folder with a subfolder in it is expected to stay at both starts, even with no lock and no
  // mount.
  folder("tindrell-engine.sub001/inner");
  folder("other.folder");
  // The lock is taken on the folder itself. flock belongs to the open file, not the process, so it
  // also holds against a descriptor that the factory opens in this same process.
  UniqueFd held(::open(folder("tindrell-engine.locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto made = make_engine_folder(base.string());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(std::filesystem::path(made->path).filename().string().starts_with("tindrell-engine."));
  // Nothing locks this folder; only the child's mount of it over mount_point shows that it is in
  // use.
  auto child = start_in_private_mount(
      ChildSpec{"/bin/sleep", {"sleep", "60"}, {}, folder("tindrell-engine.mnt001").string(), mount_point.string()});
  ASSERT_TRUE(child.ok()) << child.error();
  // The child's mount is in place once it runs sleep.
  ASSERT_TRUE(eventually([&] {
    std::ifstream comm("/proc/" + std::to_string(child->pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }));

  auto names = [&] {
    std::set<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(base))
      left.insert(e.path().filename().string());
    return left;
  };
  const std::string made_name = std::filesystem::path(made->path).filename().string();
  // The factory is dropped at once, as the cleaning is done while it is made. It is given
  // mount_point as the engines' socket folder, the place where the child has its mount.
  make_wireguard_go_factory({.socket_dir = (base / "sockets/").string(),
                             .private_base = base.string(),
                             .engine_socket_dir = mount_point.string()});
  // Only empty1 and sock01 are gone: neither was locked or mounted, and they held nothing or just
  // a plain file.
  EXPECT_EQ(names(), (std::set<std::string>{"wireguard", "other.folder", "tindrell-engine.sub001",
                                            "tindrell-engine.locked", "tindrell-engine.mnt001", made_name}));

  // Once nothing uses them any more, the next start takes them too.
  ::kill(child->pid, SIGKILL);
  int status = 0;
  // Waits until the child has really ended, trying again when a signal interrupts. Its mount lives
  // as long as it does and would keep the folder in use.
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  held.reset();
  made->lock.reset();
  make_wireguard_go_factory({.socket_dir = (base / "sockets/").string(),
                             .private_base = base.string(),
                             .engine_socket_dir = mount_point.string()});
  EXPECT_EQ(names(), (std::set<std::string>{"wireguard", "other.folder", "tindrell-engine.sub001"}));
  std::filesystem::remove_all(base);
}

// A killed service cannot remove the public socket it served: it goes with
// the dead engine's folder at the next start, unless the path holds another
// socket by then (a later service's, made anew).
TEST(EngineFolders, AKilledServicesPublicSocketGoesWithItsFolder) {
  std::string templ = (std::filesystem::temp_directory_path() / "engine-sockets.XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::filesystem::path base = templ;
  std::filesystem::create_directory(base / "wireguard");
  std::filesystem::create_directory(base / "sockets");
  const std::string dead = (base / "sockets/utun10.sock").string();
  const std::string remade = (base / "sockets/utun11.sock").string();

  // Does what a service does for one engine: makes the locked folder, listens on the public path
  // and records that path in the folder. Dropping the returned pair closes the lock and the
  // listener but leaves both the folder and the socket file, as a kill would.
  auto served = [&](const std::string &path) {
    auto folder = make_engine_folder(base.string());
    EXPECT_TRUE(folder.ok()) << folder.error();
    auto listener = listen_unix(path);
    EXPECT_TRUE(listener.ok()) << listener.error();
    auto recorded = record_public_socket(*folder, path);
    EXPECT_TRUE(recorded.ok()) << recorded.error();
    return std::pair{std::move(*folder), std::move(*listener)};
  };
  {
    // Both services die: their locks and listeners go, the socket files stay.
    auto first = served(dead);
    auto second = served(remade);
  }
  ::unlink(remade.c_str());
  // The path is the recorded one but the socket file is new, so the path alone cannot tell whether
  // it may be removed.
  auto later = listen_unix(remade);
  ASSERT_TRUE(later.ok()) << later.error();

  make_wireguard_go_factory({.socket_dir = (base / "sockets/").string(),
                             .private_base = base.string(),
                             .engine_socket_dir = (base / "wireguard").string()});
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(remade));
  std::set<std::string> left;
  for (const auto &e : std::filesystem::directory_iterator(base))
    left.insert(e.path().filename().string());
  // Both engine folders go, also the one whose recorded path now belongs to the later listener.
  EXPECT_EQ(left, (std::set<std::string>{"wireguard", "sockets"}));
  std::filesystem::remove_all(base);
}

TEST(ChildFailureText, TheChildsOwnWords) {
  // The second argument is a wait status, with the exit code in the bits above the low eight: 1 <<
  // 8 is exit code 1. Of the output, the INFO line, the ERROR label, the interface name and the
  // time are dropped, and only the message is left.
  EXPECT_EQ(child_failure_text("INFO: x\nERROR: (utun10) 2026/12/17 00:28:48 Failed to create TUN device: device or "
                               "resource busy\n",
                               1 << 8),
            "Failed to create TUN device: device or resource busy");
  // With no output to quote, the text falls back on the status: 3 << 8 is exit code 3.
  EXPECT_EQ(child_failure_text("", 3 << 8), "wireguard-go exited with status 3");
  // A bare signal number in the low bits means death by that signal. Output without an ERROR line
  // is not quoted.
  EXPECT_EQ(child_failure_text("noise\n", SIGKILL), "wireguard-go was killed by signal 9");
}

} // namespace
} // namespace tindrell::platform
