#include "fs/config/configfile/configfile.h"

#include <sodium.h>

#include <cerrno>
#include <climits>

#include "base/path/path.h"
#include "base/platform/files.h"
#include "base/platform/path.h"
#include "fs/log.h"
#include "fs/config/crypt.h"
#include "lib/file/file.h"

namespace ferrow::fs::config::configfile {

namespace {

constexpr uint32_t kDefaultMode = 0600;

Error PathErr(std::string op, std::string_view path, int errnum) {
  return errors::Make<lib::file::PathError>(std::move(op), std::string(path), errnum);
}

// The ten-character form of a file mode: "-rw-------".
std::string ModeString(uint32_t mode) {
  std::string s(10, '-');
  if (mode & platform::FileModeDir) s[0] = 'd';
  if (mode & platform::FileModeSymlink) s[0] = 'L';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (1 << (8 - i))) s[1 + i] = rwx[i];
  }
  return s;
}

std::string RandomSuffix() {
  if (sodium_init() < 0) return "0";
  return std::to_string(randombytes_random());
}

// Creates a new file named prefix + random digits in dir, exclusively.
Result<std::unique_ptr<lib::file::File>> CreateTemp(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string name = path::Join({dir, prefix + RandomSuffix()});
    auto f = lib::file::OpenFile(name, O_RDWR | O_CREAT | O_EXCL, kDefaultMode);
    if (f || attempt >= 100 || !Is(f.error(), lib::file::ErrExist)) return f;
  }
}

// Removes path, logging a failure other than a missing file.
void RemoveLogged(const std::string& path, std::string_view message) {
  if (int e = platform::Unlink(path); e != 0 && e != ENOENT) fs::Errorf(nullptr, message, PathErr("remove", path, e));
}

std::string DirOf(const std::string& p) {
  std::size_t slash = p.size();
  while (slash > 0 && !platform::IsPathSeparator(p[slash - 1])) --slash;
  if (slash == 0) return ".";
  if (slash == 1) return p.substr(0, 1);
  return p.substr(0, slash - 1);
}

// Runs a clean-up when the scope ends.
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

void Install() {
  if (!GetConfigPath().empty()) SetData(std::make_shared<Storage>());
}

std::optional<Storage::FileAttributes> Storage::Stat(const std::string& p) {
  if (p.empty()) return std::nullopt;
  auto st = platform::Stat(p);
  if (!st) return std::nullopt;
  return FileAttributes{st->mtime.UnixNano(), st->size, st->device, st->inode};
}

void Storage::CheckLocked() {
  if (Error err = ReloadIfChangedLocked()) {
    fs::Errorf(nullptr, "Failed to read config file - using previous config: %v", err);
  }
}

Error Storage::ReloadIfChangedLocked() {
  auto now = Stat(GetConfigPath());
  if (!now) return {};  // no path, or the file is gone: keep what we have
  if (attrs_ && *attrs_ == *now) return {};
  fs::Debugf(nullptr, "Config file has changed externally - reloading");
  return LoadLocked();
}

Error Storage::Apply(const Change& c) {
  switch (c.kind) {
    case Change::kSet: return doc_.Set(c.section, c.key, c.value);
    case Change::kDeleteKey: doc_.DeleteKey(c.section, c.key); break;
    case Change::kDeleteSection: doc_.DeleteSection(c.section); break;
  }
  return {};
}

Error Storage::LoadLocked() {
  const std::string config_path = GetConfigPath();
  if (config_path.empty()) return ErrorConfigFileNotFound;
  auto f = lib::file::Open(config_path);
  if (!f) return Is(f.error(), lib::file::ErrNotExist) ? ErrorConfigFileNotFound : f.error();
  // Remembered before reading: a change made while we read is seen next time.
  attrs_ = Stat(config_path);
  Error err;
  if (auto text = Decrypt(**f); !text) {
    err = text.error();
  } else if (auto doc = IniDocument::Parse(*text); !doc) {
    err = doc.error();
  } else {
    doc_ = std::move(*doc);
    encrypted_ = IsEncrypted();
    // Changes of ours that are not saved yet stay on top of the file's.
    for (const Change& c : unsaved_) Apply(c);
  }
  if (Error close_err = (*f)->Close(); close_err && !err) err = close_err;
  return err;
}

Error Storage::Load() {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

Error Storage::SaveLocked() {
  const std::string config_path = GetConfigPath();
  if (config_path.empty()) return errors::New("failed to save config file, path is empty");

  // Another process may have written the file since we read it (a token it
  // refreshed): read it again so that only our own changes are written. A
  // reload that fails leaves a stale document, which must not replace
  // theirs.
  if (Error err = ReloadIfChangedLocked()) {
    return errors::New("failed to save config file: reading the changed file failed: %w", err);
  }
  // A reload that failed to decrypt clears the key; the secrets must not
  // then be written in the clear.
  if (encrypted_ && !IsEncrypted()) {
    return errors::New("failed to save config file: no configuration key to encrypt it with");
  }

  const std::string name = path::Base(config_path);
  std::string target = config_path;
  auto lst = platform::Lstat(config_path);
  if (!lst) {
    if (lst.error() != ENOENT) {
      return errors::New("failed to resolve config file path: %w", PathErr("lstat", config_path, lst.error()));
    }
  } else if (lst->mode & platform::FileModeSymlink) {
    auto link = platform::Readlink(config_path);
    if (!link) {
      return errors::New("failed to resolve config file symbolic link: %w",
                         PathErr("readlink", config_path, link.error()));
    }
    target = platform::IsAbsolutePath(*link) ? *link : path::Join({DirOf(config_path), *link});
  }
  const std::string dir = DirOf(target);

  // Whatever got us here, an encrypted file is never replaced by a plain one.
  if (!IsEncrypted()) {
    auto f = lib::file::Open(target);
    if (f) {
      auto on_disk = io::ReadAll(**f);
      (void)(*f)->Close();
      if (!on_disk) return errors::New("failed to save config file: %w", on_disk.error());
      if (IsEncryptedText(*on_disk)) {
        return errors::New("failed to save config file: no configuration key to encrypt it with");
      }
    } else if (!Is(f.error(), lib::file::ErrNotExist)) {
      return errors::New("failed to save config file: %w", f.error());
    }
  }

  if (Error err = lib::file::MkdirAll(dir, 0777)) return errors::New("failed to create config directory: %w", err);

  auto temp = CreateTemp(dir, name);
  if (!temp) return errors::New("failed to create temp file for new config: %w", temp.error());
  const std::string temp_name = (*temp)->Name();
  Finally remove_temp{[&] {
    temp->reset();
    RemoveLogged(temp_name, "Failed to remove temp file for new config: %v");
  }};

  std::string text = doc_.Write();
  Error err = Encrypt(text, **temp);
  sodium_memzero(text.data(), text.size());
  if (err) return err;
  (void)(*temp)->Sync();
  if (Error close_err = (*temp)->Close()) return errors::New("failed to close config file: %w", close_err);

  uint32_t mode = kDefaultMode;
  auto old = platform::Stat(target);
  if (!old) {
    fs::Debugf(nullptr, "Using default permissions for config file: %v", PathErr("stat", target, old.error()));
  } else if ((old->mode & platform::FileModePerm) != kDefaultMode) {
    mode = old->mode & platform::FileModePerm;
    fs::Debugf(nullptr, "Keeping previous permissions for config file: %v", ModeString(mode));
  }
  if (int e = platform::Chmod(temp_name, mode)) {
    fs::Errorf(nullptr, "Failed to set permissions on config file: %v", PathErr("chmod", temp_name, e));
  }

  auto backup = CreateTemp(dir, name + ".old");
  if (!backup) return errors::New("failed to create temp file for old config backup: %w", backup.error());
  const std::string backup_name = (*backup)->Name();
  if (Error close_err = (*backup)->Close()) {
    RemoveLogged(backup_name, "Failed to remove temp file for old config backup: %v");
    return errors::New("failed to close temp file for old config backup: %w", close_err);
  }
  bool keep_backup = false;
  Finally remove_backup{[&] {
    if (!keep_backup) RemoveLogged(backup_name, "Failed to remove temp file for old config backup: %v");
  }};

  // The backup is a second name of the old file, so the configuration file
  // never goes missing: the final rename replaces it in one step. Where
  // links are not possible the old file is moved aside instead.
  platform::Unlink(backup_name);  // it only reserved the name
  if (int e = platform::Link(target, backup_name); e != 0 && e != ENOENT) {
    if (int r = platform::Rename(target, backup_name); r != 0 && r != ENOENT) {
      return errors::New("failed to move previous config to backup location: %w", PathErr("rename", target, r));
    }
  }
  if (int e = platform::Rename(temp_name, target)) {
    keep_backup = true;
    return errors::New("failed to move newly written config from %s to final location: %v", temp_name,
                       PathErr("rename", temp_name, e));
  }
  attrs_ = Stat(target);
  encrypted_ = IsEncrypted();
  unsaved_.clear();
  return {};
}

Error Storage::Save() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

Result<std::string> Storage::Serialize() {
  std::lock_guard lock(mu_);
  CheckLocked();
  return doc_.Write();
}

bool Storage::HasSection(std::string_view section) {
  std::lock_guard lock(mu_);
  CheckLocked();
  return doc_.HasSection(section);
}

void Storage::DeleteSection(std::string_view section) {
  std::lock_guard lock(mu_);
  CheckLocked();
  Change c{Change::kDeleteSection, std::string(section), {}, {}};
  Apply(c);
  unsaved_.push_back(std::move(c));
}

std::vector<std::string> Storage::GetSectionList() {
  std::lock_guard lock(mu_);
  CheckLocked();
  return doc_.SectionNames();
}

std::vector<std::string> Storage::GetKeyList(std::string_view section) {
  std::lock_guard lock(mu_);
  CheckLocked();
  return doc_.KeyNames(section);
}

std::optional<std::string> Storage::GetValue(std::string_view section, std::string_view key) {
  std::lock_guard lock(mu_);
  CheckLocked();
  return doc_.Lookup(section, key);
}

void Storage::SetValue(std::string_view section, std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  CheckLocked();
  if (section.starts_with(':')) {
    fs::Logf(nullptr, "Can't save config %q for on the fly backend %q", key, section);
    return;
  }
  // A key the file would write in a form that no longer parses would stop
  // every later start.
  Change c{Change::kSet, std::string(section), std::string(key), std::string(value)};
  Error err = CheckConfigKey(key);
  if (!err) err = Apply(c);
  if (err) {
    fs::Errorf(nullptr, "Can't set config in section %q: %v", section, err);
    return;
  }
  unsaved_.push_back(std::move(c));
}

bool Storage::DeleteKey(std::string_view section, std::string_view key) {
  std::lock_guard lock(mu_);
  CheckLocked();
  Change c{Change::kDeleteKey, std::string(section), std::string(key), {}};
  bool existed = doc_.DeleteKey(section, key);
  unsaved_.push_back(std::move(c));
  return existed;
}

}  // namespace ferrow::fs::config::configfile
