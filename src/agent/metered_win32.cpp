// Whether the connection is metered, from the network list manager's connection cost.
#include <windows.h>
#include <netlistmgr.h>
#include <objbase.h>

#include "agent/probes.h"

namespace fh::agent {
namespace {

// Balances a successful CoInitializeEx on this thread.
struct ComScope {
  bool owns = false;
  ComScope() {
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    owns = SUCCEEDED(hr);  // RPC_E_CHANGED_MODE: the thread already has COM, in another model
  }
  ~ComScope() {
    if (owns) ::CoUninitialize();
  }
};

struct Releaser {
  IUnknown* p = nullptr;
  ~Releaser() {
    if (p) p->Release();
  }
};

}  // namespace

MeteredState onMeteredNetwork() {
  ComScope com;
  INetworkCostManager* mgr = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkCostManager,
                                reinterpret_cast<void**>(&mgr))) ||
      mgr == nullptr) {
    return {};
  }
  Releaser keep{mgr};
  DWORD cost = 0;
  // No destination: the cost of the machine's preferred connection.
  if (FAILED(mgr->GetCost(&cost, nullptr))) return {};
  return meteredFromCost(cost);
}

}  // namespace fh::agent
