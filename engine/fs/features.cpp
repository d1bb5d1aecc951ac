/*
 * Builds and edits a remote's feature record, the set of capability flags and bound optional
 * operations that callers test before using them. Fill casts the remote to each optional interface
 * and stores a callable for those it finds; Mask, Wrap and WrapsFs then fit the record of an
 * overlay to the remote beneath it. One table of fields drives Mask, List, Enabled and Disable, so
 * a field must be in it to be seen by them. Fill and Mask both end by applying the configured
 * disable list. The unwrapping helpers and the usage JSON stand apart from the record.
 */
#include "fs/features.h"

#include <type_traits>

#include "base/strfmt/utf8.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/log_value.h"
#include "fs/value.h"

namespace ferrow::fs {

namespace {

const Error ErrRemoteReleased = errors::Sentinel("the remote of this operation has been released");

// What a bound operation gives once its remote is gone, picked at compile time from the return
// type: nothing for void, the error itself for Error, a failed result for a Result type.
template <class R>
R Released() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, Error>) {
    return ErrRemoteReleased;
  } else if constexpr (requires { typename R::error_type; }) {
    return Unexpected(ErrRemoteReleased);
  } else {
    // Plain return types have no place for an error, so UnWrap and WrapFs give a null FsPtr here.
    return R{};
  }
}

// Bind gives method m of interface I of f as a callable that holds f
// weakly, or an empty callable when f does not implement I.
template <class I, class R, class... A>
std::function<R(A...)> Bind(const FsPtr& f, R (I::*m)(A...)) {
  // A cast across from Fs to an unrelated interface, decided by the remote's dynamic type.
  auto* impl = dynamic_cast<I*>(f.get());
  if (impl == nullptr) return {};
  // The aliasing constructor points at the interface but shares ownership with f, so the weak
  // pointer expires exactly when the remote does.
  std::weak_ptr<I> weak(std::shared_ptr<I>(f, impl));
  return [weak, m](A... args) -> R {
    // The locked pointer lives until the call returns, so the remote cannot be destroyed in the
    // middle of an operation.
    std::shared_ptr<I> p = weak.lock();
    if (!p) return Released<R>();
    return ((*p).*m)(std::forward<A>(args)...);
  };
}

// One field of the record, by name: a flag, or an operation that can be
// tested and emptied.
struct Field {
  std::string_view name;
  // Null marks an operation; present and clear are set only in that case, so code must test flag
  // before calling either.
  bool Features::*flag = nullptr;
  bool (*present)(const Features&) = nullptr;
  void (*clear)(Features&) = nullptr;
};

// The name string is made from the member's own identifier, so the two cannot drift apart.
#define FERROW_FLAG(name) Field{#name, &Features::name}
#define FERROW_OP(name)                                            \
  Field {                                                          \
    #name, nullptr, [](const Features& f) { return bool(f.name); }, \
        [](Features& f) { f.name = nullptr; }                      \
  }

// Flags come first, then operations, and List gives this same order. A new member of Features
// needs a row here as well as, for an operation, a binding in Fill.
const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      FERROW_FLAG(CaseInsensitive),
      FERROW_FLAG(DuplicateFiles),
      FERROW_FLAG(ReadMimeType),
      FERROW_FLAG(WriteMimeType),
      FERROW_FLAG(CanHaveEmptyDirectories),
      FERROW_FLAG(BucketBased),
      FERROW_FLAG(BucketBasedRootOK),
      FERROW_FLAG(SetTier),
      FERROW_FLAG(GetTier),
      FERROW_FLAG(ServerSideAcrossConfigs),
      FERROW_FLAG(IsLocal),
      FERROW_FLAG(SlowModTime),
      FERROW_FLAG(SlowHash),
      FERROW_FLAG(ReadMetadata),
      FERROW_FLAG(WriteMetadata),
      FERROW_FLAG(UserMetadata),
      FERROW_FLAG(ReadDirMetadata),
      FERROW_FLAG(WriteDirMetadata),
      FERROW_FLAG(WriteDirSetModTime),
      FERROW_FLAG(UserDirMetadata),
      FERROW_FLAG(DirModTimeUpdatesOnWrite),
      FERROW_FLAG(FilterAware),
      FERROW_FLAG(PartialUploads),
      FERROW_FLAG(NoMultiThreading),
      FERROW_FLAG(Overlay),
      FERROW_FLAG(ChunkWriterDoesntSeek),
      FERROW_FLAG(DoubleSlash),
      FERROW_OP(Purge),
      FERROW_OP(Copy),
      FERROW_OP(Move),
      FERROW_OP(DirMove),
      FERROW_OP(MkdirMetadata),
      FERROW_OP(ChangeNotify),
      FERROW_OP(UnWrap),
      FERROW_OP(WrapFs),
      FERROW_OP(SetWrapper),
      FERROW_OP(DirCacheFlush),
      FERROW_OP(PublicLink),
      FERROW_OP(PutUnchecked),
      FERROW_OP(PutStream),
      FERROW_OP(MergeDirs),
      FERROW_OP(DirSetModTime),
      FERROW_OP(CleanUp),
      FERROW_OP(ListR),
      FERROW_OP(ListP),
      FERROW_OP(About),
      FERROW_OP(OpenWriterAt),
      FERROW_OP(OpenChunkWriter),
      FERROW_OP(UserInfo),
      FERROW_OP(Disconnect),
      FERROW_OP(Command),
      FERROW_OP(Shutdown),
  };
  return fields;
}

#undef FERROW_FLAG
#undef FERROW_OP

bool IsPresent(const Field& field, const Features& f) { return field.flag ? f.*field.flag : field.present(f); }

// The fields Mask leaves alone.
bool KeptByMask(std::string_view name) {
  return name == "IsLocal" || name == "Overlay" || name == "UnWrap" || name == "WrapFs" || name == "SetWrapper" ||
         name == "Command";
}

// Assigns both fields without a test, so an f that is no Wrapper would empty them; callers check
// the cast first.
void BindWrapper(Features& ft, const FsPtr& f) {
  ft.WrapFs = Bind(f, &Wrapper::WrapFs);
  ft.SetWrapper = Bind(f, &Wrapper::SetWrapper);
}

}  // namespace

// Each binding is assigned only when f implements the interface, so flags and operations the
// backend set beforehand survive.
Features& Features::Fill(const Context& ctx, const FsPtr& f) {
  if (auto op = Bind(f, &Purger::Purge)) Purge = std::move(op);
  if (auto op = Bind(f, &Copier::Copy)) Copy = std::move(op);
  if (auto op = Bind(f, &Mover::Move)) Move = std::move(op);
  if (auto op = Bind(f, &DirMover::DirMove)) DirMove = std::move(op);
  if (auto op = Bind(f, &MkdirMetadataer::MkdirMetadata)) MkdirMetadata = std::move(op);
  if (auto op = Bind(f, &ChangeNotifier::ChangeNotify)) ChangeNotify = std::move(op);
  if (auto op = Bind(f, &UnWrapper::UnWrap)) UnWrap = std::move(op);
  if (dynamic_cast<Wrapper*>(f.get()) != nullptr) {
    BindWrapper(*this, f);
    Overlay = true;
  }
  if (auto op = Bind(f, &DirCacheFlusher::DirCacheFlush)) DirCacheFlush = std::move(op);
  if (auto op = Bind(f, &PublicLinker::PublicLink)) PublicLink = std::move(op);
  if (auto op = Bind(f, &PutUncheckeder::PutUnchecked)) PutUnchecked = std::move(op);
  if (auto op = Bind(f, &PutStreamer::PutStream)) PutStream = std::move(op);
  if (auto op = Bind(f, &MergeDirser::MergeDirs)) MergeDirs = std::move(op);
  if (auto op = Bind(f, &DirSetModTimer::DirSetModTime)) DirSetModTime = std::move(op);
  if (auto op = Bind(f, &CleanUpper::CleanUp)) CleanUp = std::move(op);
  if (auto op = Bind(f, &ListRer::ListR)) ListR = std::move(op);
  if (auto op = Bind(f, &ListPer::ListP)) ListP = std::move(op);
  if (auto op = Bind(f, &Abouter::About)) About = std::move(op);
  if (auto op = Bind(f, &OpenWriterAter::OpenWriterAt)) OpenWriterAt = std::move(op);
  if (auto op = Bind(f, &OpenChunkWriterer::OpenChunkWriter)) OpenChunkWriter = std::move(op);
  if (auto op = Bind(f, &UserInfoer::UserInfo)) UserInfo = std::move(op);
  if (auto op = Bind(f, &Disconnecter::Disconnect)) Disconnect = std::move(op);
  if (auto op = Bind(f, &Commander::Command)) Command = std::move(op);
  if (auto op = Bind(f, &Shutdowner::Shutdown)) Shutdown = std::move(op);
  // Comes last so that a disabled name also removes an operation bound just above.
  return DisableList(GetConfig(ctx)->DisableFeatures);
}

// Apart from the disable list, this only takes things away, so it belongs after Fill: operations
// bound later would escape the mask.
Features& Features::Mask(const Context& ctx, const FsPtr& wrapped) {
  const Features& mask = *wrapped->Features();
  for (const Field& field : Fields()) {
    if (KeptByMask(field.name)) continue;
    if (field.flag) {
      // True with true stays true; every other pair gives false, so a wrapped remote never
      // switches on a flag the overlay lacks.
      this->*field.flag = this->*field.flag && mask.*field.flag;
    } else if (!field.present(mask)) {
      field.clear(*this);
    }
  }
  // Applied again after masking, so a configured "!SlowHash" holds even when the wrapped record
  // has SlowHash false.
  return DisableList(GetConfig(ctx)->DisableFeatures);
}

// The other operations in the copy stay bound to the remote they came from, not to f.
Features Features::Wrap(const FsPtr& f) const {
  Features copy = *this;
  if (auto op = Bind(f, &UnWrapper::UnWrap)) copy.UnWrap = std::move(op);
  if (dynamic_cast<Wrapper*>(f.get()) != nullptr) BindWrapper(copy, f);
  return copy;
}

Features& Features::WrapsFs(const FsPtr& wrapping, const FsPtr& wrapped) {
  const Features* inner = wrapped->Features();
  // Goes through the bound operation, so it does nothing if the remote behind it has been
  // released.
  if (inner->WrapFs && inner->SetWrapper) inner->SetWrapper(wrapping);
  return *this;
}

const std::vector<std::string_view>& Features::List() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Field& field : Fields()) out.push_back(field.name);
    return out;
  }();
  return names;
}

// The map sorts by name, so iterating it does not follow field order.
std::map<std::string, bool> Features::Enabled() const {
  std::map<std::string, bool> out;
  for (const Field& field : Fields()) out[std::string(field.name)] = IsPresent(field, *this);
  return out;
}

Features& Features::Disable(std::string_view name) {
  const std::string_view as_written = name;
  const bool on = name.starts_with('!');
  if (on) name.remove_prefix(1);
  for (const Field& field : Fields()) {
    if (!utf8::EqualFold(field.name, name)) continue;
    if (!on) {
      if (field.flag) {
        this->*field.flag = false;
      } else {
        field.clear(*this);
      }
      Debugf(nullptr, "Reset feature %q", as_written);
    } else if (field.flag) {
      this->*field.flag = true;
      Debugf(nullptr, "Set feature %q", name);
    } else {
      Errorf(nullptr, "Can't set Feature %q to true", name);
    }
  }
  return *this;
}

// Names apply in order and the last one wins: "SlowHash" followed by "!SlowHash" leaves the flag
// true.
Features& Features::DisableList(const std::vector<std::string>& names) {
  for (const std::string& name : names) Disable(TrimSpace(name));
  return *this;
}

// A null o comes back null. A wrapper whose UnWrap gives null is itself the result, so a non-null
// input never yields null.
ObjectPtr UnWrapObject(ObjectPtr o) {
  while (o) {
    const auto* w = dynamic_cast<const ObjectUnWrapper*>(o.get());
    if (w == nullptr) break;
    ObjectPtr inner = w->UnWrap();
    if (!inner) break;
    o = std::move(inner);
  }
  return o;
}

ObjectPtr UnWrapObjectInfo(const ObjectInfoPtr& oi) {
  auto o = std::dynamic_pointer_cast<Object>(oi);
  return o ? UnWrapObject(std::move(o)) : nullptr;
}

// Keys appear in the order of the array below, and a record with no counts gives "{}".
std::string Usage::MarshalJSON() const {
  std::string out = "{";
  const std::pair<std::string_view, const std::optional<int64_t>*> counts[] = {
      {"total", &Total}, {"used", &Used}, {"trashed", &Trashed}, {"other", &Other}, {"free", &Free},
      {"objects", &Objects}};
  for (const auto& [key, value] : counts) {
    // Tests presence, not value: a count of 0 is written, an absent one is skipped.
    if (!*value) continue;
    // A size above 1 means an entry already follows the opening brace, so a comma is due even if
    // earlier counts were skipped.
    if (out.size() > 1) out += ',';
    AppendJSONString(out, key);
    out += ':';
    out += std::to_string(**value);
  }
  out += '}';
  return out;
}

}  // namespace ferrow::fs
