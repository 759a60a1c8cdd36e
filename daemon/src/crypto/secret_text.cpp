/*
 * Keeps a growable character buffer whose bytes are wiped before they are freed. Copies go through
 * append, which calls grow when room runs short; grow and the destructor both hand the old buffer
 * to release. A null data_ goes with zero size and capacity, so a moved-from text is simply empty
 * and can be filled again.
 */
#include "crypto/secret_text.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/secret.hpp"

namespace tindrell::crypto {

SecretText::SecretText(std::string_view text) {
  grow(text.size());
  append(text);
}

SecretText::SecretText(const SecretText &other) : SecretText(other.view()) {}

SecretText::SecretText(SecretText &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretText &SecretText::operator=(const SecretText &other) {
  // Without this check, clear would wipe the very text about to be copied.
  if (this == &other) return *this;
  clear();
  return append(other.view());
}

SecretText &SecretText::operator=(SecretText &&other) noexcept {
  if (this == &other) return *this;
  release();
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

SecretText::~SecretText() { release(); }

SecretText SecretText::reserved(std::size_t capacity) {
  SecretText text;
  text.grow(capacity);
  return text;
}

SecretText &SecretText::append(std::string_view text) {
  if (text.empty()) return *this;
  // size_ never exceeds capacity_, so the subtraction cannot wrap. A full buffer of 10 given 3
  // more characters grows to 20, not 13.
  if (text.size() > capacity_ - size_) grow(std::max(size_ + text.size(), 2 * capacity_));
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
  return *this;
}

void SecretText::erase_front(std::size_t count) {
  count = std::min(count, size_);
  if (count == 0) return;
  std::memmove(data_, data_ + count, size_ - count);
  // With 10 characters and a count of 3, 7 move down and bytes 7 to 9 are wiped.
  secure_zero(data_ + size_ - count, count);
  size_ -= count;
}

void SecretText::erase_back(std::size_t count) {
  count = std::min(count, size_);
  if (count == 0) return;
  secure_zero(data_ + size_ - count, count);
  size_ -= count;
}

void SecretText::clear() {
  if (data_) secure_zero(data_, capacity_);
  size_ = 0;
}

void SecretText::release() {
  if (!data_) return;
  secure_zero(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// The one place where a buffer is replaced: the old one is wiped first.
void SecretText::grow(std::size_t capacity) {
  if (capacity <= capacity_) return;
  char *bigger = new char[capacity];
  if (size_ > 0) std::memcpy(bigger, data_, size_);
  // Saved because release sets size_ to 0.
  std::size_t size = size_;
  release();
  data_ = bigger;
  size_ = size;
  capacity_ = capacity;
}

} // namespace tindrell::crypto
