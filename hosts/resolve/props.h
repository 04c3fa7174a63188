#pragma once
// Host-side property sets behind OfxPropertySetHandle. A set is typed per
// property (int, double, string or pointer) and N-dimensional; a plug-in may
// add properties the host did not create. Each set has its own lock, so
// render threads and the main thread may use one set at once.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "sdk/openfx/ofxProperty.h"

namespace resolvehost {

// Every object whose address the host hands to a plug-in as a handle is
// registered while it lives, so a handle is looked up before it is read: a
// stale or made-up handle is refused, never dereferenced.
enum class HandleKind { kPropSet, kEffect, kParamSet, kParam, kClip, kImageMemory, kMutex, kMemory };
void HandleAdd(const void* p, HandleKind kind);
void HandleRemove(const void* p, HandleKind kind);
bool HandleLive(const void* p, HandleKind kind);

class PropSet {
 public:
  enum class Kind { kHost, kEffect, kClip, kParam, kImage, kArgs };
  explicit PropSet(Kind kind) : kind_(kind) { HandleAdd(this, HandleKind::kPropSet); }
  virtual ~PropSet();
  PropSet(const PropSet&) = delete;
  PropSet& operator=(const PropSet&) = delete;

  Kind kind() const { return kind_; }
  OfxPropertySetHandle handle() { return reinterpret_cast<OfxPropertySetHandle>(this); }
  // Null when the handle is not a live property set of ours.
  static PropSet* From(OfxPropertySetHandle h);

  // Host-side access (no status codes; defaults when missing).
  void SetInt(const std::string& name, std::vector<int> v);
  void SetDouble(const std::string& name, std::vector<double> v);
  void SetString(const std::string& name, std::vector<std::string> v);
  void SetPointer(const std::string& name, std::vector<void*> v);
  int Int(const std::string& name, int index = 0, int otherwise = 0) const;
  double Double(const std::string& name, int index = 0, double otherwise = 0) const;
  std::string String(const std::string& name, int index = 0, const std::string& otherwise = {}) const;
  void* Pointer(const std::string& name, int index = 0) const;
  std::vector<std::string> Strings(const std::string& name) const;
  bool Has(const std::string& name) const;
  // Whether the plug-in has set the property through the suite.
  bool SetByPlugin(const std::string& name) const;
  // Copies every property of `other` (a descriptor into an instance).
  void CopyFrom(const PropSet& other);

  // Suite access.
  template <class T>
  OfxStatus Set(const char* name, int index, T value);
  template <class T>
  OfxStatus SetN(const char* name, int count, const T* values);
  template <class T>
  OfxStatus Get(const char* name, int index, T* out);
  template <class T>
  OfxStatus GetN(const char* name, int count, T* out);
  // Points into the set: valid until that property changes.
  OfxStatus GetCString(const char* name, int index, char** out);
  OfxStatus Reset(const char* name);
  OfxStatus Dimension(const char* name, int* count);

 private:
  using Values =
      std::variant<std::vector<int>, std::vector<double>, std::vector<std::string>, std::vector<void*>>;
  Kind kind_;
  uint32_t magic_ = kMagic;
  mutable std::mutex mu_;
  std::map<std::string, Values> props_;
  std::map<std::string, Values> defaults_;
  std::set<std::string> written_;
  static constexpr uint32_t kMagic = 0x0f5e7001;
};

const OfxPropertySuiteV1* PropertySuite();

}  // namespace resolvehost
