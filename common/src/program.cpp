#include "tindrell/program.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <utility>

#include "child_io.hpp"
#include "spawn.hpp"

namespace tindrell {
namespace {

using detail::ChildStream;
using detail::Pipe;
using Step = ProgramFailure::Step;

// A started child that is always reaped: one that is given up on early is
// killed first, so no zombie and no stray program is left behind.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  // The raw wait status, or the system's error number.
  Result<int, detail::Errno> wait() {
    int status = 0;
    pid_t pid = std::exchange(pid_, -1);
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return detail::Errno{errno};
    return status;
  }

private:
  pid_t pid_;
};

// The child's standard streams and the pipes behind the captured or fed ones.
struct Plumbing {
  std::array<ChildStream, 3> streams;
  std::optional<Pipe> in, out, err;
};

ChildStream output_stream(ProgramOutput how, std::optional<Pipe> &pipe) {
  switch (how) {
  case ProgramOutput::capture: return {ChildStream::Kind::dup, pipe->write.get()};
  case ProgramOutput::inherit: return {ChildStream::Kind::inherit};
  case ProgramOutput::discard: break;
  }
  return {ChildStream::Kind::null};
}

Result<Plumbing, detail::Errno> plumb(const ProgramSpec &spec) {
  Plumbing p;
  for (auto [how, pipe] : {std::pair{spec.out, &p.out}, std::pair{spec.err, &p.err}}) {
    if (how != ProgramOutput::capture) continue;
    auto made = detail::make_pipe();
    if (!made) return std::move(made).take_error();
    *pipe = std::move(made).value();
  }
  if (std::holds_alternative<ProgramInput::Bytes>(spec.input)) {
    auto made = detail::make_pipe();
    if (!made) return std::move(made).take_error();
    p.in = std::move(made).value();
    p.streams[0] = {ChildStream::Kind::dup, p.in->read.get()};
  } else if (const auto *fd = std::get_if<ProgramInput::Fd>(&spec.input)) {
    p.streams[0] = {ChildStream::Kind::dup, fd->fd};
  } else if (std::holds_alternative<ProgramInput::Inherit>(spec.input)) {
    p.streams[0] = {ChildStream::Kind::inherit};
  }
  p.streams[1] = output_stream(spec.out, p.out);
  p.streams[2] = output_stream(spec.err, p.err);
  return p;
}

} // namespace

Result<ProgramResult, ProgramFailure> run_program(const ProgramSpec &spec) {
  auto plumbing = plumb(spec);
  if (!plumbing) return ProgramFailure{Step::start, plumbing.error().code};
  Plumbing &p = plumbing.value();
  auto pid = detail::spawn_child(spec.program, spec.args, p.streams);
  if (!pid) return ProgramFailure{Step::start, pid.error().code};
  Child child(*pid);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (spec.time_limit) deadline = std::chrono::steady_clock::now() + *spec.time_limit;
  if (spec.started) spec.started(*pid);

  // Our copies of the child's ends are closed so that the reads see the end
  // of the output when the child exits.
  detail::ChildIo io;
  if (p.in) {
    p.in->read.reset();
    io.in = std::move(p.in->write);
    io.input = std::get<ProgramInput::Bytes>(spec.input).bytes;
  }
  for (auto [pipe, end] : {std::pair{&p.out, &io.out}, std::pair{&p.err, &io.err}}) {
    if (!*pipe) continue;
    (*pipe)->write.reset();
    *end = std::move((*pipe)->read);
  }
  io.out_limit = spec.out_limit;
  io.err_limit = spec.err_limit;
  io.pid = *pid;
  io.deadline = deadline;

  ProgramResult result;
  auto exchanged = detail::exchange(io, result);
  // A child whose output can no longer be read is killed by `child`.
  if (exchanged.read_error) return ProgramFailure{Step::wait, *exchanged.read_error};
  auto status = child.wait();
  if (!status) return ProgramFailure{Step::wait, status.error().code};
  if (exchanged.input_error) return ProgramFailure{Step::input, *exchanged.input_error};
  if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
  if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  return result;
}

Result<void, ProgramFailure> start_program(const std::string &program, const std::vector<std::string> &args) {
  std::array<ChildStream, 3> streams{ChildStream{ChildStream::Kind::null}, ChildStream{ChildStream::Kind::inherit},
                                     ChildStream{ChildStream::Kind::inherit}};
  auto pid = detail::spawn_child(program, args, streams);
  if (!pid) return ProgramFailure{Step::start, pid.error().code};
  return {};
}

} // namespace tindrell
