// The OneDrive backend. For now it brings the engine its hash kind,
// "quickxor" (alias "QuickXorHash"), which any remote can then compute
// over its own data to compare with what OneDrive reports.
//
//   backend::onedrive::Register();
//   fs::hash::Type t = backend::onedrive::QuickXorHashType();   // bit 512
#pragma once

#include "fs/hash/hash.h"

namespace ferrow::backend::onedrive {

// Register registers the backend's hash kind once per process, after the
// built-in kinds (it registers those first if start-up has not yet).
void Register();

// QuickXorHashType gives the kind Register registered quickxor as, or
// None before Register.
fs::hash::Type QuickXorHashType();

}  // namespace ferrow::backend::onedrive
