// BwTimetable: the bandwidth limit, one rate for all times or a weekly
// timetable of rates, each an upload and a download limit.
//
//   "1M"                           1 MiB/s both ways, at all times
//   "1M:256k"                      1 MiB/s up, 256 KiB/s down
//   "Mon-08:00,512k Fri-18:00,10M" from Monday 08:00 and from Friday 18:00
//   "10:00,1M"                     from 10:00 every day
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "fs/sizesuffix.h"
#include "fs/value.h"

namespace ferrow::fs {

// One rate: upload and download limits in bytes per second, "off" when
// negative.
struct BwPair {
  SizeSuffix Tx{-1};
  SizeSuffix Rx{-1};

  // Set reads "up" or "up:down"; without ":" both limits are the same.
  Error Set(std::string_view text);
  // "1Mi", "1Mi:128Ki", "off", "1Mi:off".
  std::string String() const;
  // IsSet reports whether either limit is above 0.
  bool IsSet() const { return Tx.Int64() > 0 || Rx.Int64() > 0; }

  bool operator==(const BwPair&) const = default;
};

// One timetable entry: the rate in force from a time of the week on.
struct BwTimeSlot {
  int DayOfTheWeek = 0;  // 0 Sunday .. 6 Saturday
  int HHMM = 0;          // hour * 100 + minute
  BwPair Bandwidth;

  bool operator==(const BwTimeSlot&) const = default;
};

class BwTimetable final : public Value {
 public:
  BwTimetable() = default;
  explicit BwTimetable(std::vector<BwTimeSlot> slots) : slots_(std::move(slots)) {}

  // The slots in the order they were given; empty means no limit.
  const std::vector<BwTimeSlot>& Slots() const { return slots_; }

  // Set reads a single rate or a timetable, replacing what the value held;
  // the empty text (what the empty table prints) is the empty table. On an
  // error the value is unchanged.
  Error Set(std::string_view text) override;
  // A lone rate at Sunday 00:00 prints as the rate alone; otherwise each
  // slot prints as "Mon-08:00,512Ki", separated by blanks.
  std::string String() const override;
  std::string Type() const override { return "BwTimetable"; }
  std::string MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;

  // LimitAt gives the slot in force at t, in t's own zone: the latest slot
  // that started at or before t within the week, wrapping round to the
  // last slot of the table; later slots win ties. A table of one slot is in
  // force at all times; the empty table gives both limits off.
  BwTimeSlot LimitAt(const time::Time& t) const;

  bool operator==(const BwTimetable& o) const { return slots_ == o.slots_; }

 private:
  std::vector<BwTimeSlot> slots_;
};

}  // namespace ferrow::fs
