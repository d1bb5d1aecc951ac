// Key-value sources of settings and the prioritised lookup over them.
//
// A backend reads its settings through a Mapper and saves through it. The
// Map asks its getters from the highest rank (lowest number) down and saves
// through every setter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace ferrow::fs::config::configmap {

class Getter {
 public:
  virtual ~Getter() = default;
  // Get gives the value of key, or nullopt when this source has none. A
  // found empty value is found.
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
};

class Setter {
 public:
  virtual ~Setter() = default;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

class Mapper : public virtual Getter, public virtual Setter {};

// The rank of a getter; a lower number wins.
using Priority = int8_t;
inline constexpr Priority PriorityDirect = 0;    // connection string, changed flags, environment
inline constexpr Priority PriorityFile = 1;      // the configuration file
inline constexpr Priority PriorityDefaults = 2;  // option defaults
inline constexpr Priority PriorityAll = 3;       // the bound that Get uses

class Map : public Mapper {
 public:
  Map() = default;

  // AddGetter appends a getter and keeps the getters sorted by priority,
  // equal priorities in the order added.
  Map& AddGetter(std::shared_ptr<const Getter> getter, Priority priority);
  Map& AddSetter(std::shared_ptr<Setter> setter);
  // ClearGetters removes every getter of exactly that priority.
  Map& ClearGetters(Priority priority);
  Map& ClearSetters();

  // GetPriority asks the getters in order, stopping before the first whose
  // priority is above the bound.
  std::optional<std::string> GetPriority(std::string_view key, Priority highest) const;
  std::optional<std::string> Get(std::string_view key) const override { return GetPriority(key, PriorityAll); }
  // Set passes the pair to every setter in order.
  void Set(std::string_view key, std::string_view value) override;

 private:
  struct GetPrio {
    std::shared_ptr<const Getter> getter;
    Priority priority;
  };
  std::vector<GetPrio> getters_;
  std::vector<std::shared_ptr<Setter>> setters_;
};

// A plain map of settings: connection-string parameters, a remote's
// overridden settings.
class Simple : public Mapper {
 public:
  Simple() = default;
  Simple(std::initializer_list<std::pair<const std::string, std::string>> init) : values_(init) {}

  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  void Erase(std::string_view key) { values_.erase(std::string(key)); }
  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }
  const std::map<std::string, std::string, std::less<>>& Values() const { return values_; }

  // String gives the settings in connection-string form: sorted
  // key='value' pairs, single quotes doubled, joined by ",".
  std::string String() const;
  // Encode gives the map as one word: a JSON object of texts in base64
  // without padding; the empty map gives "".
  Result<std::string> Encode() const;
  // Decode reads what Encode wrote (white space anywhere is ignored),
  // adding to or replacing keys.
  Error Decode(std::string_view text);

  bool operator==(const Simple& o) const { return values_ == o.values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Keep gives settings a remote can hold for as long as it lives (it writes
// refreshed tokens back through them): a copy of a Map, or for any other
// kind the caller's m itself, which the caller keeps alive.
std::shared_ptr<Mapper> Keep(Mapper& m);

}  // namespace ferrow::fs::config::configmap
