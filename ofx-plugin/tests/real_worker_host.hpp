#pragma once
// The test host with the plug-in and the real ZelvikStudioWorker on the software driver, in a
// copy of the bundle that carries the worker where the plug-in looks for it. The test programs
// that include this define ZELVIK_STUDIO_WORKER as the worker's path.

#include "ofx-plugin/tests/test_support.hpp"
#include "tools/ofx-host/src/host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace zelvik::test {

class RealWorkerHost : public LogDirTest {
 protected:
  // Opens the host and starts one instance with a project of width x height pixels.
  void open_host(int width, int height) {
    ::unsetenv("ZELVIK_FORCE_CPU");
    auto opened = ofx_host::Host::open(bundle_with_worker(log_dir, ZELVIK_STUDIO_WORKER), {});
    ASSERT_TRUE(opened) << opened.error().message;
    host = std::move(*opened);
    ofx_host::InstanceOptions instance;
    instance.project_size = std::array<double, 2>{double(width), double(height)};
    ASSERT_EQ(host->start(instance), kOfxStatOK);
  }
  void TearDown() override {
    if (host) host->destroy_instance();
    host.reset();
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the worker was reaped
    LogDirTest::TearDown();
  }

  std::unique_ptr<ofx_host::Host> host;
};

}  // namespace zelvik::test
