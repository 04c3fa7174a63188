/*
 * Keeps typed, multi-valued properties behind the OpenFX property suite, together with a
 * process-wide registry of the addresses handed out as handles. Every suite entry point turns its
 * handle into a PropSet through From. From first asks the registry whether the address is live and
 * of the right kind, then compares the magic field; when either fails the entry point returns
 * kOfxStatErrBadHandle. The host fills sets through the SetInt-style methods, which also record
 * defaults that Reset restores, and reads them through Int, Double, String and the like, which
 * fall back to a given value. Plug-in writes go through the Set and SetN templates, which record
 * the name in written_ so SetByPlugin can tell them apart. Each set guards its maps with its own
 * mutex, and the registry has a separate one.
 */
#include "hosts/resolve/props.h"

#include <cstring>

namespace resolvehost {

namespace {
// The one lock for the registry; every Handle function takes it, so adds, removes and lookups from
// different threads are serialized.
std::mutex g_handlesMu;
// The set is built on first call and never deleted, so it stays valid for a PropSet destroyed late
// during program exit.
std::set<std::pair<const void*, HandleKind>>& Handles() {
  static auto* handles = new std::set<std::pair<const void*, HandleKind>>;
  return *handles;
}
}  // namespace

// Adding a pair that is already registered does nothing, since the set keeps each pair once; one
// address may be registered under several kinds at the same time.
void HandleAdd(const void* p, HandleKind kind) {
  std::lock_guard<std::mutex> l(g_handlesMu);
  Handles().emplace(p, kind);
}
// Erasing a pair that is not present does nothing.
void HandleRemove(const void* p, HandleKind kind) {
  std::lock_guard<std::mutex> l(g_handlesMu);
  Handles().erase({p, kind});
}
// A live entry must match both the address and the kind, so a property set handle passed where a
// clip is expected is refused. Null is refused without taking the lock.
bool HandleLive(const void* p, HandleKind kind) {
  if (!p) return false;
  std::lock_guard<std::mutex> l(g_handlesMu);
  return Handles().count({p, kind}) != 0;
}

// Deregisters first so From stops accepting the address, then clears the field that From compares
// against kMagic.
PropSet::~PropSet() {
  HandleRemove(this, HandleKind::kPropSet);
  magic_ = 0;
}

// Both checks must pass, and the registry lookup comes first, so magic_ is read only at an address
// registered as a live PropSet.
PropSet* PropSet::From(OfxPropertySetHandle h) {
  if (!HandleLive(h, HandleKind::kPropSet)) return nullptr;
  auto* p = reinterpret_cast<PropSet*>(h);
  return p->magic_ == kMagic ? p : nullptr;
}

// Only Set and SetN add to written_; the host-side setters and CopyFrom do not. This is therefore
// true only for names a plug-in wrote through the suite.
bool PropSet::SetByPlugin(const std::string& n) const {
  std::lock_guard<std::mutex> l(mu_);
  return written_.count(n) != 0;
}

// Stores the value both as the current value and as the default that Reset goes back to. Any
// earlier value of that name is replaced, whatever its type.
void PropSet::SetInt(const std::string& n, std::vector<int> v) {
  std::lock_guard<std::mutex> l(mu_);
  defaults_[n] = v;
  props_[n] = std::move(v);
}
void PropSet::SetDouble(const std::string& n, std::vector<double> v) {
  std::lock_guard<std::mutex> l(mu_);
  defaults_[n] = v;
  props_[n] = std::move(v);
}
void PropSet::SetString(const std::string& n, std::vector<std::string> v) {
  std::lock_guard<std::mutex> l(mu_);
  defaults_[n] = v;
  props_[n] = std::move(v);
}
void PropSet::SetPointer(const std::string& n, std::vector<void*> v) {
  std::lock_guard<std::mutex> l(mu_);
  defaults_[n] = v;
  props_[n] = std::move(v);
}

namespace {
// Returns null both when the name is missing and when it holds another type, so the host-side
// getters treat a type mismatch like absence.
template <class T>
const std::vector<T>* Vec(
    const std::map<std::string, std::variant<std::vector<int>, std::vector<double>, std::vector<std::string>,
                                             std::vector<void*>>>& m,
    const std::string& n) {
  auto it = m.find(n);
  return it == m.end() ? nullptr : std::get_if<std::vector<T>>(&it->second);
}
}  // namespace

int PropSet::Int(const std::string& n, int i, int otherwise) const {
  std::lock_guard<std::mutex> l(mu_);
  auto* v = Vec<int>(props_, n);
  // Example: with "x" holding {3, 5}, Int("x", 1) gives 5 and Int("x", 2, -1) gives -1 for an
  // index past the end. Double("x") gives 0 because the stored type is int.
  return v && i >= 0 && size_t(i) < v->size() ? (*v)[size_t(i)] : otherwise;
}
double PropSet::Double(const std::string& n, int i, double otherwise) const {
  std::lock_guard<std::mutex> l(mu_);
  auto* v = Vec<double>(props_, n);
  return v && i >= 0 && size_t(i) < v->size() ? (*v)[size_t(i)] : otherwise;
}
std::string PropSet::String(const std::string& n, int i, const std::string& otherwise) const {
  std::lock_guard<std::mutex> l(mu_);
  auto* v = Vec<std::string>(props_, n);
  return v && i >= 0 && size_t(i) < v->size() ? (*v)[size_t(i)] : otherwise;
}
void* PropSet::Pointer(const std::string& n, int i) const {
  std::lock_guard<std::mutex> l(mu_);
  auto* v = Vec<void*>(props_, n);
  // There is no fallback parameter: a missing name, a wrong type or a bad index yields nullptr.
  return v && i >= 0 && size_t(i) < v->size() ? (*v)[size_t(i)] : nullptr;
}
std::vector<std::string> PropSet::Strings(const std::string& n) const {
  std::lock_guard<std::mutex> l(mu_);
  auto* v = Vec<std::string>(props_, n);
  // Returns a copy of the whole list, or an empty list when the name is missing or is not a string
  // property.
  return v ? *v : std::vector<std::string>{};
}
bool PropSet::Has(const std::string& n) const {
  std::lock_guard<std::mutex> l(mu_);
  // True for a property of any type, including one whose list is empty.
  return props_.count(n) != 0;
}
void PropSet::CopyFrom(const PropSet& other) {
  // std::scoped_lock takes both mutexes with deadlock avoidance, so two sets copying into each
  // other at once cannot lock in opposite order.
  std::scoped_lock l(mu_, other.mu_);
  // Names present in both sets take the values from other, and names only in this set are kept.
  // written_ is not copied, so SetByPlugin starts false for copied names.
  for (const auto& [k, v] : other.props_) props_[k] = v;
  for (const auto& [k, v] : other.defaults_) defaults_[k] = v;
}

// Setting index i of a property: a new property is created with the type of
// the value; an index one past the end grows it; a type clash is an error.
template <class T>
OfxStatus PropSet::Set(const char* name, int index, T value) {
  // A null name gives kOfxStatErrUnknown, and a negative index gives kOfxStatErrBadIndex.
  if (!name || index < 0) return !name ? kOfxStatErrUnknown : kOfxStatErrBadIndex;
  std::lock_guard<std::mutex> l(mu_);
  auto it = props_.find(name);
  // An unknown name is created empty with the type of the value, so the type check below cannot
  // fail for it.
  if (it == props_.end()) it = props_.emplace(name, std::vector<T>{}).first;
  auto* v = std::get_if<std::vector<T>>(&it->second);
  // The name exists with another type, for example propSetInt called on a string property.
  if (!v) return kOfxStatErrValue;
  // Gaps are refused. With a dimension of 2, index 2 appends to make 3 entries, while index 4
  // returns kOfxStatErrBadIndex.
  if (size_t(index) > v->size()) return kOfxStatErrBadIndex;
  if (size_t(index) == v->size()) {
    v->push_back(std::move(value));
  } else {
    (*v)[size_t(index)] = std::move(value);
  }
  // The name is recorded even when the value written equals the one already stored.
  written_.insert(name);
  return kOfxStatOK;
}

template <class T>
OfxStatus PropSet::SetN(const char* name, int count, const T* values) {
  // A null array is accepted only when count is 0, which sets the property to an empty list.
  if (!name || count < 0 || (count > 0 && !values)) return kOfxStatErrValue;
  std::lock_guard<std::mutex> l(mu_);
  auto it = props_.find(name);
  if (it != props_.end() && !std::holds_alternative<std::vector<T>>(it->second)) return kOfxStatErrValue;
  // Replaces the whole list, so a count smaller than the current dimension shrinks it: SetN with 2
  // values on a 4-entry property leaves 2 entries.
  props_[name] = std::vector<T>(values, values + count);
  written_.insert(name);
  return kOfxStatOK;
}

template <class T>
OfxStatus PropSet::Get(const char* name, int index, T* out) {
  // Unlike Set, a null name here is a value error, and a missing name gives kOfxStatErrUnknown.
  if (!name || !out) return kOfxStatErrValue;
  std::lock_guard<std::mutex> l(mu_);
  auto it = props_.find(name);
  if (it == props_.end()) return kOfxStatErrUnknown;
  auto* v = std::get_if<std::vector<T>>(&it->second);
  if (!v) return kOfxStatErrValue;
  // Reads never grow a property; any index outside 0 to dimension minus 1 is refused.
  if (index < 0 || size_t(index) >= v->size()) return kOfxStatErrBadIndex;
  *out = (*v)[size_t(index)];
  return kOfxStatOK;
}

template <class T>
OfxStatus PropSet::GetN(const char* name, int count, T* out) {
  // Each index goes through Get, which locks once per element. Entries before the first failure
  // are already written to out. A count of 0 or less returns kOfxStatOK without touching out.
  for (int i = 0; i < count; ++i) {
    if (OfxStatus st = Get(name, i, out + i)) return st;
  }
  return kOfxStatOK;
}

// The templates are defined only in this file, so each type used through them from outside needs a
// line here to link. There is no Get for std::string; string reads go through GetCString.
template OfxStatus PropSet::Set<int>(const char*, int, int);
template OfxStatus PropSet::Set<double>(const char*, int, double);
template OfxStatus PropSet::Set<std::string>(const char*, int, std::string);
template OfxStatus PropSet::Set<void*>(const char*, int, void*);
template OfxStatus PropSet::SetN<int>(const char*, int, const int*);
template OfxStatus PropSet::SetN<double>(const char*, int, const double*);
template OfxStatus PropSet::SetN<void*>(const char*, int, void* const*);
template OfxStatus PropSet::SetN<std::string>(const char*, int, const std::string*);
template OfxStatus PropSet::Get<int>(const char*, int, int*);
template OfxStatus PropSet::Get<double>(const char*, int, double*);
template OfxStatus PropSet::Get<void*>(const char*, int, void**);
template OfxStatus PropSet::GetN<int>(const char*, int, int*);
template OfxStatus PropSet::GetN<double>(const char*, int, double*);
template OfxStatus PropSet::GetN<void*>(const char*, int, void**);

OfxStatus PropSet::GetCString(const char* name, int index, char** out) {
  if (!name || !out) return kOfxStatErrValue;
  std::lock_guard<std::mutex> l(mu_);
  auto it = props_.find(name);
  if (it == props_.end()) return kOfxStatErrUnknown;
  auto* v = std::get_if<std::vector<std::string>>(&it->second);
  if (!v) return kOfxStatErrValue;
  if (index < 0 || size_t(index) >= v->size()) return kOfxStatErrBadIndex;
  *out = const_cast<char*>((*v)[size_t(index)].c_str());
  return kOfxStatOK;
}

// A name that was never set is an error here; Reset does not create it.
OfxStatus PropSet::Reset(const char* name) {
  if (!name) return kOfxStatErrUnknown;
  std::lock_guard<std::mutex> l(mu_);
  auto it = props_.find(name);
  if (it == props_.end()) return kOfxStatErrUnknown;
  auto d = defaults_.find(name);
  if (d != defaults_.end()) {
    // Restores the value the host gave through SetInt and its siblings, dropping any plug-in
    // writes made since.
    it->second = d->second;
  } else {
    // A property that only a plug-in created has no default, so it keeps its type but drops to
    // dimension 0.
    std::visit([](auto& v) { v.clear(); }, it->second);
  }
  return kOfxStatOK;
}

OfxStatus PropSet::Dimension(const char* name, int* count) {
  if (!name || !count) return kOfxStatErrValue;
  std::lock_guard<std::mutex> l(mu_);
  auto it = props_.find(name);
  if (it == props_.end()) return kOfxStatErrUnknown;
  *count = int(std::visit([](auto& v) { return v.size(); }, it->second));
  return kOfxStatOK;
}

namespace {

// Shared by GetString and GetStringN, so both resolve the handle the same way.
OfxStatus GetStringImpl(OfxPropertySetHandle h, const char* name, int index, char** out) {
  auto* p = PropSet::From(h);
  return p ? p->GetCString(name, index, out) : kOfxStatErrBadHandle;
}

OfxStatus SetPointer(OfxPropertySetHandle h, const char* n, int i, void* v) {
  auto* p = PropSet::From(h);
  return p ? p->Set<void*>(n, i, v) : kOfxStatErrBadHandle;
}
// The handle is checked before the value, so a bad handle with a null string reports
// kOfxStatErrBadHandle.
OfxStatus SetString(OfxPropertySetHandle h, const char* n, int i, const char* v) {
  auto* p = PropSet::From(h);
  if (!p) return kOfxStatErrBadHandle;
  return v ? p->Set<std::string>(n, i, v) : kOfxStatErrValue;
}
OfxStatus SetDouble(OfxPropertySetHandle h, const char* n, int i, double v) {
  auto* p = PropSet::From(h);
  return p ? p->Set<double>(n, i, v) : kOfxStatErrBadHandle;
}
OfxStatus SetInt(OfxPropertySetHandle h, const char* n, int i, int v) {
  auto* p = PropSet::From(h);
  return p ? p->Set<int>(n, i, v) : kOfxStatErrBadHandle;
}
OfxStatus SetPointerN(OfxPropertySetHandle h, const char* n, int c, void* const* v) {
  auto* p = PropSet::From(h);
  return p ? p->SetN<void*>(n, c, v) : kOfxStatErrBadHandle;
}
// Every C string is copied into a std::string first, and a null entry returns before the set is
// touched, so a failed call leaves the property as it was. With c equal to 0, an empty list is
// stored.
OfxStatus SetStringN(OfxPropertySetHandle h, const char* n, int c, const char* const* v) {
  auto* p = PropSet::From(h);
  if (!p) return kOfxStatErrBadHandle;
  if (c < 0 || (c > 0 && !v)) return kOfxStatErrValue;
  std::vector<std::string> s;
  for (int i = 0; i < c; ++i) {
    if (!v[i]) return kOfxStatErrValue;
    s.emplace_back(v[i]);
  }
  return p->SetN<std::string>(n, c, s.data());
}
OfxStatus SetDoubleN(OfxPropertySetHandle h, const char* n, int c, const double* v) {
  auto* p = PropSet::From(h);
  return p ? p->SetN<double>(n, c, v) : kOfxStatErrBadHandle;
}
OfxStatus SetIntN(OfxPropertySetHandle h, const char* n, int c, const int* v) {
  auto* p = PropSet::From(h);
  return p ? p->SetN<int>(n, c, v) : kOfxStatErrBadHandle;
}
OfxStatus GetPointer(OfxPropertySetHandle h, const char* n, int i, void** v) {
  auto* p = PropSet::From(h);
  return p ? p->Get<void*>(n, i, v) : kOfxStatErrBadHandle;
}
OfxStatus GetString(OfxPropertySetHandle h, const char* n, int i, char** v) {
  return GetStringImpl(h, n, i, v);
}
OfxStatus GetDouble(OfxPropertySetHandle h, const char* n, int i, double* v) {
  auto* p = PropSet::From(h);
  return p ? p->Get<double>(n, i, v) : kOfxStatErrBadHandle;
}
OfxStatus GetInt(OfxPropertySetHandle h, const char* n, int i, int* v) {
  auto* p = PropSet::From(h);
  return p ? p->Get<int>(n, i, v) : kOfxStatErrBadHandle;
}
OfxStatus GetPointerN(OfxPropertySetHandle h, const char* n, int c, void** v) {
  auto* p = PropSet::From(h);
  return p ? p->GetN<void*>(n, c, v) : kOfxStatErrBadHandle;
}
// Resolves the handle again for each element. A count of 0 or less returns kOfxStatOK without
// checking the handle.
OfxStatus GetStringN(OfxPropertySetHandle h, const char* n, int c, char** v) {
  for (int i = 0; i < c; ++i) {
    if (OfxStatus st = GetStringImpl(h, n, i, v + i)) return st;
  }
  return kOfxStatOK;
}
OfxStatus GetDoubleN(OfxPropertySetHandle h, const char* n, int c, double* v) {
  auto* p = PropSet::From(h);
  return p ? p->GetN<double>(n, c, v) : kOfxStatErrBadHandle;
}
OfxStatus GetIntN(OfxPropertySetHandle h, const char* n, int c, int* v) {
  auto* p = PropSet::From(h);
  return p ? p->GetN<int>(n, c, v) : kOfxStatErrBadHandle;
}
OfxStatus Reset(OfxPropertySetHandle h, const char* n) {
  auto* p = PropSet::From(h);
  return p ? p->Reset(n) : kOfxStatErrBadHandle;
}
OfxStatus Dimension(OfxPropertySetHandle h, const char* n, int* c) {
  auto* p = PropSet::From(h);
  return p ? p->Dimension(n, c) : kOfxStatErrBadHandle;
}

// Aggregate initialization is positional, so this order must match the member order of
// OfxPropertySuiteV1: the four setters, their N forms, the four getters, their N forms, then reset
// and dimension.
const OfxPropertySuiteV1 kSuite = {SetPointer,  SetString,  SetDouble,  SetInt,    SetPointerN, SetStringN,
                                   SetDoubleN,  SetIntN,    GetPointer, GetString, GetDouble,   GetInt,
                                   GetPointerN, GetStringN, GetDoubleN, GetIntN,   Reset,       Dimension};

}  // namespace

// Returns the address of a namespace-scope constant, which stays valid for the whole run.
const OfxPropertySuiteV1* PropertySuite() {
  return &kSuite;
}

}  // namespace resolvehost
