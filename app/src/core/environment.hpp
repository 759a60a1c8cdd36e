// Environment lookups, passed in so tests can set HOME without touching the
// process's own environment.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tindrell::app {

class Environment {
public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string &name) const = 0;
};

class ProcessEnvironment final : public Environment {
public:
  std::optional<std::string> get(const std::string &name) const override {
    const char *value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
};

class MapEnvironment final : public Environment {
public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> get(const std::string &name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

private:
  std::map<std::string, std::string> values_;
};

} // namespace tindrell::app
