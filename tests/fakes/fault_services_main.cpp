// Serves the object stores of the transfer fault tables to processes
// elsewhere (the Windows tests under Wine): S3 on s3rver (KB_S3_ENDPOINT) and
// Azure on azurite (KB_AZURITE_URL) when they run, GCS and B2 on the fakes,
// each behind a fault-injecting proxy driven through its control interface
// (fault_proxy.h), whose "target" request makes a fresh bucket (fault_control.h).
// Prints shell lines for the services it serves, then "# ready":
//   export KB_FAULT_SERVICES='s3 azure gcs b2'
//   export KB_FAULT_S3_CONTROL=http://127.0.0.1:PORT/kb-fault-control/
// and serves until interrupted or terminated.
//   kb_fault_services [SERVICE...]   (default: s3 azure gcs b2)
#include <pthread.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/text/strings.h"
#include "fault_proxy.h"
#include "fault_services.h"

int main(int argc, char** argv) {
  using namespace kb;
  // Every thread started from here on leaves these signals to sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<std::string> names(argv + 1, argv + argc);
  if (names.empty()) names = {"s3", "azure", "gcs", "b2"};
  struct Served {
    std::string name;
    fakes::FaultService service;
    std::unique_ptr<fakes::FaultProxy> proxy;
  };
  std::vector<Served> served;
  for (const auto& name : names) {
    if (name != "s3" && name != "azure" && name != "gcs" && name != "b2") {
      std::cerr << "kb_fault_services: unknown service " << str::Quote(name) << "\n";
      return 2;
    }
    auto service = fakes::MakeFaultService(name);
    if (service.upstream.empty()) {
      std::cerr << "kb_fault_services: " << name << " is not running here (see README: emulators); left out\n";
      continue;
    }
    auto proxy = std::make_unique<fakes::FaultProxy>(service.upstream);
    proxy->SetBusyAnswer(service.busy);
    proxy->OnControl("target", [target = service.target, via = proxy->URL()] { return target(via); });
    served.push_back({name, std::move(service), std::move(proxy)});
  }

  std::vector<std::string> list;
  for (const auto& s : served) {
    list.push_back(s.name);
    std::cout << "export KB_FAULT_" << str::ToUpper(s.name) << "_CONTROL=" << s.proxy->URL()
              << fakes::FaultProxy::kControlPath << "\n";
  }
  std::cout << "export KB_FAULT_SERVICES='" << str::Join(list, " ") << "'\n# ready" << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
