#include "fs/configmap.h"

#include <algorithm>

#include "base/environ/environ.h"
#include "fs/config_info.h"
#include "fs/log.h"

namespace ferrow::fs {

namespace {

using config::configmap::Getter;
using config::configmap::Setter;

// The rows of a table by name, for the getters of one map, which ask for
// every key of a record: the first row of each name, by its place, so that
// the index never points into rows that moved.
class OptionIndex {
 public:
  explicit OptionIndex(std::shared_ptr<const Options> options) : options_(std::move(options)) {
    const Options& rows = *options_;
    byName_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) byName_.push_back(i);
    std::ranges::stable_sort(byName_, [&rows](std::size_t a, std::size_t b) { return rows[a].Name < rows[b].Name; });
  }
  const Option* Get(std::string_view key) const {
    const Options& rows = *options_;
    if (rows.size() != byName_.size()) return rows.Get(key);
    auto it = std::ranges::lower_bound(byName_, key, std::less<>{},
                                       [&rows](std::size_t i) -> std::string_view { return rows[i].Name; });
    if (it == byName_.end() || rows[*it].Name != key) return nullptr;
    return &rows[*it];
  }

 private:
  std::shared_ptr<const Options> options_;
  std::vector<std::size_t> byName_;
};

// An option's text from the table: the value set on the command line when
// it differs from the default, or (use_default) the value or the default.
class RegInfoValues final : public Getter {
 public:
  RegInfoValues(std::shared_ptr<const OptionIndex> options, bool use_default)
      : options_(std::move(options)), use_default_(use_default) {}
  std::optional<std::string> Get(std::string_view key) const override {
    const Option* o = options_->Get(key);
    if (o == nullptr) return std::nullopt;
    if (use_default_ || !o->IsDefault()) return o->String();
    return std::nullopt;
  }

 private:
  std::shared_ptr<const OptionIndex> options_;
  bool use_default_;
};

// FERROW_CONFIG_<REMOTE>_<KEY>.
class ConfigEnvVars final : public Getter {
 public:
  explicit ConfigEnvVars(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> Get(std::string_view key) const override {
    std::string var = ConfigToEnv(name_, key);
    auto v = environ::Lookup(var);
    // Values are never logged: they hold tokens and passwords.
    if (v) Debugf(nullptr, "Setting %s for %q from environment variable %s", key, name_, var);
    return v;
  }

 private:
  std::string name_;
};

// FERROW_<PREFIX>_<OPTION>, then FERROW_<OPTION> for a no-prefix option.
class OptionEnvVars final : public Getter {
 public:
  OptionEnvVars(std::string prefix, std::shared_ptr<const OptionIndex> options)
      : prefix_(std::move(prefix)), options_(std::move(options)) {}
  std::optional<std::string> Get(std::string_view key) const override {
    const Option* o = options_->Get(key);
    if (o == nullptr) return std::nullopt;
    std::string var = prefix_.empty() ? OptionToEnv(key) : OptionToEnv(prefix_ + "-" + std::string(key));
    if (auto v = environ::Lookup(var)) {
      Debugf(nullptr, "Setting %s_%s from environment variable %s", prefix_, key, var);
      return v;
    }
    // Without a prefix the plain variable is the one just looked up.
    if (o->NoPrefix && !prefix_.empty()) {
      std::string plain = OptionToEnv(key);
      if (auto v = environ::Lookup(plain)) {
        Debugf(nullptr, "Setting %s for %s from environment variable %s", key, prefix_, plain);
        return v;
      }
    }
    return std::nullopt;
  }

 private:
  std::string prefix_;
  std::shared_ptr<const OptionIndex> options_;
};

// The remote's section of the configuration file; an empty value there
// falls through to the default.
class GetConfigFile final : public Getter {
 public:
  explicit GetConfigFile(std::string section) : section_(std::move(section)) {}
  std::optional<std::string> Get(std::string_view key) const override {
    auto v = FileGetHook(section_, key);
    if (v && v->empty()) return std::nullopt;
    return v;
  }

 private:
  std::string section_;
};

class SetConfigFile final : public Setter {
 public:
  explicit SetConfigFile(std::string section) : section_(std::move(section)) {}
  void Set(std::string_view key, std::string_view value) override {
    Debugf(nullptr, "Saving config %q in section %q of the config file", key, section_);
    if (Error err = FileSetHook(section_, key, value)) {
      Errorf(nullptr, "Failed saving config %q in section %q of the config file: %v", key, section_, err);
    }
  }

 private:
  std::string section_;
};

}  // namespace

config::configmap::Map ConfigMap(std::string_view prefix, std::shared_ptr<const Options> options,
                                 std::string_view name, const config::configmap::Simple* params) {
  using namespace config::configmap;
  Map m;
  auto index = options ? std::make_shared<const OptionIndex>(options) : nullptr;
  if (params != nullptr && !params->empty()) m.AddGetter(std::make_shared<Simple>(*params), PriorityDirect);
  if (index) m.AddGetter(std::make_shared<RegInfoValues>(index, false), PriorityDirect);
  if (!name.empty()) m.AddGetter(std::make_shared<ConfigEnvVars>(std::string(name)), PriorityDirect);
  if (index) m.AddGetter(std::make_shared<OptionEnvVars>(std::string(prefix), index), PriorityDirect);
  if (!name.empty()) m.AddGetter(std::make_shared<GetConfigFile>(std::string(name)), PriorityFile);
  if (index) m.AddGetter(std::make_shared<RegInfoValues>(index, true), PriorityDefaults);
  m.AddSetter(std::make_shared<SetConfigFile>(std::string(name)));
  return m;
}

}  // namespace ferrow::fs
