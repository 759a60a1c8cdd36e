// Text that carries key material: hex keys, and the engine's configuration
// texts and get answers, which hold them. A std::string that grows leaves its
// old buffer behind unwiped, and one that is freed leaves its last; this text
// takes its whole buffer up front and wipes it when released. Should it still
// outgrow the buffer, the old one is wiped before it is given back.
#pragma once

#include <cstddef>
#include <string_view>

namespace tindrell::crypto {

class SecretText {
public:
  SecretText() = default;
  // Exactly the text, and room for nothing more.
  explicit SecretText(std::string_view text);
  SecretText(const SecretText &other);
  SecretText(SecretText &&other) noexcept;
  SecretText &operator=(const SecretText &other);
  SecretText &operator=(SecretText &&other) noexcept;
  ~SecretText();

  // Empty, with room for `capacity` characters.
  static SecretText reserved(std::size_t capacity);

  SecretText &append(std::string_view text);
  SecretText &operator+=(std::string_view text) { return append(text); }
  SecretText &operator+=(char c) { return append(std::string_view(&c, 1)); }
  // Drops the first `count` characters; what moves down is wiped behind.
  void erase_front(std::size_t count);
  // Drops the last `count` characters, wiping them.
  void erase_back(std::size_t count);
  // Wipes the text and keeps the buffer.
  void clear();

  std::string_view view() const { return {data_ ? data_ : "", size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  bool operator==(const SecretText &other) const { return view() == other.view(); }
  bool operator==(std::string_view other) const { return view() == other; }

private:
  void release();
  void grow(std::size_t capacity);

  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

} // namespace tindrell::crypto
