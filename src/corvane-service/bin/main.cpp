// The service's command line grows here; until the server exists the
// executable reports what has been built.
#include <cstdio>

#include "corvane-core/version.hpp"

int main() {
  std::printf("%s %s — %s\n", corvane::core::kServiceName.data(),
              corvane::core::kServiceVersion.data(), corvane::core::kServiceDescription.data());
  std::printf("The server is not built yet; run the tests with: bash scripts/test.sh\n");
  return 0;
}
