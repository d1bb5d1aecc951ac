// The remote-control calls of the package: core/group-list, core/stats,
// core/transferred, core/stats-reset, core/stats-delete and core/bwlimit.
#pragma once

namespace ferrow::fs::accounting {

// RegisterAccountingCalls adds the calls; the program's start and the
// tests call it. Calling it again changes nothing.
void RegisterAccountingCalls();

}  // namespace ferrow::fs::accounting
