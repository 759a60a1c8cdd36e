/*
 * Passes one packet-filter enable reference between owners and gives it back; a null `runner_`
 * marks an object that owes nothing, so dropping it does nothing.
 */
#include "tunnel/pf_reference.hpp"

#include <utility>

#include "tunnel/pf_rules.hpp"

namespace tindrell::tunnel {

PfReference::PfReference(PfReference &&other) noexcept
    : runner_(std::exchange(other.runner_, nullptr)), token_(std::move(other.token_)) {}

PfReference &PfReference::operator=(PfReference &&other) noexcept {
  if (this == &other) return *this;
  // The reference held until now goes back before another takes its place.
  release();
  runner_ = std::exchange(other.runner_, nullptr);
  token_ = std::move(other.token_);
  return *this;
}

void PfReference::release() {
  if (ProgramRunner *runner = std::exchange(runner_, nullptr)) release_pf_token(*runner, token_);
}

std::string PfReference::keep() && {
  runner_ = nullptr;
  return std::move(token_);
}

} // namespace tindrell::tunnel
