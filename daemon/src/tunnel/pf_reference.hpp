// One enable reference of the packet filter, held by this process. It is
// given back when dropped, unless handed on to the record that outlives the
// process; it cannot be copied, so it can be neither held twice nor lost.
#pragma once

#include <string>

#include "tunnel/commands.hpp"

namespace tindrell::tunnel {

class PfReference {
public:
  // `runner` gives the reference back and must outlive it.
  PfReference(ProgramRunner &runner, std::string token) : runner_(&runner), token_(std::move(token)) {}
  PfReference(PfReference &&other) noexcept;
  PfReference &operator=(PfReference &&other) noexcept;
  PfReference(const PfReference &) = delete;
  PfReference &operator=(const PfReference &) = delete;
  ~PfReference() { release(); }

  const std::string &token() const { return token_; }

  // Gives the reference back now; nothing is left to give back later.
  void release();
  // Leaves the reference taken for whoever reads the record next; its token.
  std::string keep() &&;

private:
  ProgramRunner *runner_; // none once given back or handed on
  std::string token_;
};

} // namespace tindrell::tunnel
