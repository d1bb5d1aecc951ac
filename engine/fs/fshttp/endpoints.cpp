#include "fs/fshttp/endpoints.h"

#include "fs/log.h"

namespace ferrow::fs::fshttp {

void RefuseTestEndpoint(std::string_view variable) {
  fs::Errorf(nullptr, "%s ignored: only http://127.0.0.1:PORT or http://[::1]:PORT is accepted", variable);
}

}  // namespace ferrow::fs::fshttp
