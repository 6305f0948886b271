#include "corvane-factory/sha256_stream.hpp"

#include <array>
#include <cstdint>
#include <new>

#include <openssl/evp.h>

#include "corvane-core/hash/sha256.hpp"

namespace corvane::factory {

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

// Allocation failures of the digest context are out-of-memory conditions and
// reported as such; the digest steps themselves cannot fail for SHA-256.
Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

core::types::ContentHash Sha256Stream::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &len);
  return core::types::ContentHash(core::hash::digest_text(digest));
}

}  // namespace corvane::factory
