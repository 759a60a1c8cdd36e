// Environment lookups, handed to whatever reads a variable so that tests set
// the values they need without touching the process's own environment.
// Each program's main wires the process's environment once.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tindrell {

class Environment {
public:
  virtual ~Environment() = default;
  // The variable's value as it is (even when empty); none when unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process's environment, read on every call.
class ProcessEnvironment final : public Environment {
public:
  std::optional<std::string> get(std::string_view name) const override;
};

// Fixed values, for tests and for callers that pass a few variables on.
class MapEnvironment final : public Environment {
public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  std::optional<std::string> get(std::string_view name) const override {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

private:
  std::map<std::string, std::string> values_;
};

} // namespace tindrell
