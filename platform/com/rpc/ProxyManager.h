// The importing side of an object: one ProxyManager per remote object per
// connection, so identity holds (QueryInterface for IUnknown always gives
// the manager), with one interface proxy per interface asked for. The
// manager counts the references the peer handed over and gives them all
// back in one release when the last local reference goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/win/sync.h"

namespace orvrpc {

class Connection;
class Reader;
class ProxyManager;
struct CarriedRows;

// The C++ side of an interface proxy, owned by its manager. Interface
// proxies forward their IUnknown methods to the manager.
class ProxyPart {
 public:
  explicit ProxyPart(ProxyManager* manager) : m_(manager) {}
  virtual ~ProxyPart() = default;
  virtual IUnknown* Unknown() = 0;

 protected:
  ProxyManager* m_;
};

// Makes the proxy of one interface; registered by the generated proxy code
// of each type library, and for the standard interfaces here.
typedef ProxyPart* (*ProxyFactory)(ProxyManager* manager);
bool RegisterProxyFactory(const IID& iid, ProxyFactory factory);

// Reads a reference that the caller will use as `iid`: one written as any
// other interface is refused (DecodeError).
IUnknown* ReadInterfaceAs(Connection* c, Reader& r, REFIID iid);

class ProxyManager final : public IUnknown {
 public:
  ProxyManager(std::shared_ptr<Connection> connection, uint64_t objectId);

  STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  // A local reference, unless the manager is already on its way out.
  bool TryAddRef();
  void AddRemoteRef() { ++remoteRefs_; }
  // The AddRef'd proxy of `iid` without asking the peer (the peer said the
  // object has it); null when no proxy type is known for it.
  IUnknown* InterfaceFor(REFIID iid);
  // The peer said the object answers `iid` too: QueryInterface for it is
  // answered here, as the peer would have answered it.
  void Answers(REFIID iid);

  // The object's rows came with its reference: readers and Next are
  // answered from them (CarriedRows.h).
  void Carry(std::unique_ptr<CarriedRows> rows);

  uint64_t ObjectId() const { return id_; }
  Connection* Conn() const { return conn_.get(); }

  // A typed call: `argv` holds, per parameter in declaration order, the
  // address of an [in] value or the [out] pointer itself.
  HRESULT CallMember(const orvcom::InterfaceInfo* info, unsigned memberIndex, void** argv);

  // The IDispatch side of every interface proxy.
  HRESULT RemoteGetTypeInfoCount(UINT* count);
  HRESULT RemoteGetIDsOfNames(REFIID itf, REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                              DISPID* ids);
  HRESULT RemoteInvoke(REFIID itf, DISPID dispid, REFIID riid, LCID lcid, WORD flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

  // The standard interfaces' calls.
  HRESULT RemoteCreateInstance(REFIID riid, void** ppv);
  HRESULT RemoteLockServer(BOOL lock);
  HRESULT RemoteFindConnectionPoint(REFIID riid, IConnectionPoint** cp);
  HRESULT RemoteGetConnectionInterface(IID* iid);
  HRESULT RemoteAdvise(IUnknown* sink, DWORD* cookie);
  HRESULT RemoteUnadvise(DWORD cookie);
  HRESULT RemoteSupportsErrorInfo(REFIID riid);

 private:
  ~ProxyManager();
  HRESULT CallRemote(const orvcom::InterfaceInfo* info, unsigned memberIndex, void** argv);
  // Before a call the rows cannot answer: the object makes the Nexts the
  // proxy answered, and serves every call from then on.
  HRESULT LeaveRows();
  // The part of `iid`, made when a proxy type is known for it; not AddRef'd.
  ProxyPart* PartLocked(REFIID iid) ORV_REQUIRES(mu_);

  std::shared_ptr<Connection> conn_;
  uint64_t id_;
  std::atomic<ULONG> refs_{1};
  std::atomic<uint32_t> remoteRefs_{0};
  orv::Mutex mu_;
  std::map<std::string, ProxyPart*> parts_ ORV_GUARDED_BY(mu_);  // by IID bytes
  // What the peer named, bounded against a peer that names without end.
  static constexpr size_t kMaxAnswered = 8;
  std::vector<IID> answered_ ORV_GUARDED_BY(mu_);
  orv::Mutex rowsMu_;
  std::unique_ptr<CarriedRows> rows_ ORV_GUARDED_BY(rowsMu_);
};

}  // namespace orvrpc
