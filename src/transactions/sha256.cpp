/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either of one whole text or of text
 * added in pieces. Each object owns one digest context from constructor to destructor, and both
 * classes share one algorithm object. Sha256 starts its context afresh on every call;
 * RunningSha256 is started by its constructor or reset() and then grows. An OpenSSL failure aborts
 * the process, so callers have no error to check.
 */
#include "transactions/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace varbo {
namespace {

const EVP_MD* sha256Algorithm() {
  // Fetched by the first caller while other threads wait for that one initialisation; it is not
  // freed, since contexts may use it until the process ends.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || sha256Algorithm() == nullptr) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

Hash Sha256::digest(std::string_view bytes) {
  auto* ctx = static_cast<EVP_MD_CTX*>(context_);
  Hash out;
  unsigned int length = 0;
  // Failures here mean a broken library, not bad input; the ledger cannot go on without hashes.
  if (EVP_DigestInit_ex2(ctx, sha256Algorithm(), nullptr) != 1 || EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &length) != 1) {
    std::abort();
  }
  return out;
}

RunningSha256::RunningSha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || sha256Algorithm() == nullptr) std::abort();
  reset();
}

RunningSha256::~RunningSha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void RunningSha256::reset() {
  if (EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(context_), sha256Algorithm(), nullptr) != 1) std::abort();
}

void RunningSha256::add(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) std::abort();
}

Hash RunningSha256::digest() const {
  // Finishing a copy leaves this context open for more bytes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Hash out;
  unsigned int length = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX*>(context_)) != 1 ||
      EVP_DigestFinal_ex(copy, out.data(), &length) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(copy);
  return out;
}

}  // namespace varbo
