/*
 * Reads and prints bandwidth limits and finds the one in force at a given time. BwTimetable::Set
 * cuts its text into entries, ParseEntry turns an entry into one or seven slots with the help of
 * ParseWeekday, ParseHHMM and BwPair::Set, and the finished list replaces slots_ in one step.
 * String writes the slots in the form Set reads, and the JSON methods wrap that same text. The
 * slots stay in the order given and are not sorted, which LimitAt relies on for ties and for times
 * before the week's first start.
 */
#include "fs/bwtimetable.h"

#include <array>

#include "base/strconv/strconv.h"
#include "base/strfmt/format.h"

namespace ferrow::fs {

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The index is the day number stored in a slot, 0 for Sunday, so the order must match kDayNames,
// which String indexes with that number.
constexpr std::array<std::string_view, 7> kLongDayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                           "thursday", "friday", "saturday"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes the full name or its first three letters in either case: "Monday", "MON" and "mon" give 1,
// but "Mond" fails. The error quotes the lowered text.
Result<int> ParseWeekday(std::string_view text) {
  std::string day = Lower(text);
  for (std::size_t i = 0; i < kLongDayNames.size(); ++i) {
    if (day == kLongDayNames[i] || day == kLongDayNames[i].substr(0, 3)) return static_cast<int>(i);
  }
  return Unexpected(errors::New("invalid weekday: %q", day));
}

// ParseHHMM checks a time of day "hh:mm" and gives hour * 100 + minute.
// The middle character is not looked at: "09.30" is 09:30.
Result<int> ParseHHMM(std::string_view text) {
  // The fixed length keeps both substr calls below in range, and makes a leading zero necessary:
  // "8:00" is refused, "08:00" gives 800.
  if (text.size() != 5) return Unexpected(errors::New("invalid time specification (hh:mm): %q", text));
  auto hour = strconv::ParseInt(text.substr(0, 2));
  if (!hour) return Unexpected(errors::New("invalid hour in time specification %q: %v", text, hour.error()));
  if (*hour < 0 || *hour > 23) {
    return Unexpected(errors::New("invalid hour (must be between 00 and 23): %q", std::to_string(*hour)));
  }
  auto minute = strconv::ParseInt(text.substr(3, 2));
  if (!minute) {
    return Unexpected(errors::New("invalid minute in time specification: %q: %v", text, minute.error()));
  }
  if (*minute < 0 || *minute > 59) {
    return Unexpected(errors::New("invalid minute (must be between 00 and 59): %q", std::to_string(*minute)));
  }
  return static_cast<int>(*hour * 100 + *minute);
}

// ParseEntry reads one "time,rate" entry and appends its slots.
Error ParseEntry(std::string_view entry, std::vector<BwTimeSlot>& slots) {
  // An entry holds exactly one comma, so neither a missing rate nor a second one gets through.
  std::size_t comma = entry.find(',');
  if (comma == std::string_view::npos || entry.find(',', comma + 1) != std::string_view::npos) {
    return errors::New("invalid time/bandwidth specification: %q", entry);
  }
  std::string_view when = entry.substr(0, comma);
  BwPair rate;
  std::size_t dash = when.find('-');
  if (dash == std::string_view::npos) {
    auto hhmm = ParseHHMM(when);
    if (!hhmm) return hhmm.error();
    if (Error err = rate.Set(entry.substr(comma + 1))) return err;
    // A time without a weekday becomes seven slots, Sunday first, so the lookup needs no notion of
    // a daily entry.
    for (int day = 0; day < 7; ++day) slots.push_back({day, *hhmm, rate});
    return nullptr;
  }
  if (when.find('-', dash + 1) != std::string_view::npos) {
    return errors::New("invalid time specification: %q", when);
  }
  auto day = ParseWeekday(when.substr(0, dash));
  if (!day) return day.error();
  auto hhmm = ParseHHMM(when.substr(dash + 1));
  if (!hhmm) return hhmm.error();
  if (Error err = rate.Set(entry.substr(comma + 1))) return err;
  slots.push_back({*day, *hhmm, rate});
  return nullptr;
}

// Turns the packed time into real minutes, as HHMM values cannot be subtracted: Monday 08:00 is
// 1440 + 8 * 60 = 1920.
int MinuteOfWeek(int day, int hhmm) { return day * 1440 + hhmm / 100 * 60 + hhmm % 100; }

}  // namespace

Error BwPair::Set(std::string_view text) {
  std::size_t colon = text.find(':');
  SizeSuffix tx, rx;
  if (Error err = tx.Set(text.substr(0, colon))) return err;
  rx = tx;
  if (colon != std::string_view::npos) {
    if (Error err = rx.Set(text.substr(colon + 1))) return err;
  }
  // Assigned only once both halves have parsed, so a bad download limit leaves the pair as it was.
  Tx = tx;
  Rx = rx;
  return nullptr;
}

namespace {
// A rate as it reads back: a bare number would be read as KiB, so a count
// of bytes says so.
std::string RateText(const SizeSuffix& rate) {
  std::string text = rate.String();
  if (!text.empty() && text.back() >= '0' && text.back() <= '9') text += 'B';
  return text;
}
}  // namespace

std::string BwPair::String() const {
  std::string out = RateText(Tx);
  if (Rx != Tx) {
    out += ':';
    out += RateText(Rx);
  }
  return out;
}

Error BwTimetable::Set(std::string_view text) {
  // The empty table prints as the empty text, which must read back as it.
  if (text.empty()) {
    slots_.clear();
    return nullptr;
  }
  // A timetable entry needs a comma, so a text with neither blank nor comma can only be a lone
  // rate.
  if (text.find_first_of(" ,") == std::string_view::npos) {
    BwPair rate;
    if (Error err = rate.Set(text)) return err;
    // Sunday 00:00 is the week's first minute, so this slot has started at whatever time LimitAt
    // is asked about; String knows a lone rate by the same mark.
    slots_ = {BwTimeSlot{0, 0, rate}};
    return nullptr;
  }
  // Entries are separated by runs of blanks and semicolons. The table is
  // built aside, so a failing entry leaves the value as it was.
  std::vector<BwTimeSlot> slots;
  std::size_t i = 0;
  while (true) {
    i = text.find_first_not_of(" ;", i);
    if (i == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" ;", i);
    std::string_view entry = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (Error err = ParseEntry(entry, slots)) return err;
    if (end == std::string_view::npos) break;
    i = end;
  }
  slots_ = std::move(slots);
  return nullptr;
}

std::string BwTimetable::String() const {
  // Must stay the counterpart of the lone rate in Set. With a second slot present, Sunday 00:00 is
  // printed in full.
  if (slots_.size() == 1 && slots_[0].DayOfTheWeek == 0 && slots_[0].HHMM == 0) {
    return slots_[0].Bandwidth.String();
  }
  std::string out;
  for (const auto& s : slots_) {
    if (!out.empty()) out += ' ';
    out += strfmt::Sprintf("%s-%02d:%02d,%s", kDayNames[static_cast<std::size_t>(s.DayOfTheWeek) % 7], s.HHMM / 100,
                           s.HHMM % 100, s.Bandwidth.String());
  }
  return out;
}

std::string BwTimetable::MarshalJSON() const { return json::EncodeString(String()); }

Error BwTimetable::UnmarshalJSON(std::string_view json) {
  auto text = json::DecodeString(json);
  if (!text) return text.error();
  return Set(*text);
}

BwTimeSlot BwTimetable::LimitAt(const time::Time& t) const {
  if (slots_.empty()) return BwTimeSlot{};
  auto f = t.Fields();
  // Two forms of the same moment: day and time packed as digits to order it against slot starts,
  // and minutes to measure distance. Friday 18:00 is 51800 in the first and 8280 in the second.
  int now = f.weekday * 10000 + f.hour * 100 + f.minute;
  int now_minute = MinuteOfWeek(f.weekday, f.hour * 100 + f.minute);
  // The answer when no slot has started yet this week. With Mon-08:00 and Fri-18:00, Monday 07:59
  // is 10759, below both 10800 and 51800, so Friday's rate still holds.
  const BwTimeSlot* best = &slots_.back();
  int best_distance = -1;
  for (const auto& s : slots_) {
    if (s.DayOfTheWeek * 10000 + s.HHMM > now) continue;
    int distance = now_minute - MinuteOfWeek(s.DayOfTheWeek, s.HHMM);
    // The "<=" lets a later slot with the same start replace an earlier one, so a daily entry can
    // be followed by an exception for one day.
    if (best_distance < 0 || distance <= best_distance) {
      best = &s;
      best_distance = distance;
    }
  }
  return *best;
}

}  // namespace ferrow::fs
