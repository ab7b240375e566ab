// The library's one Qt GUI application (offscreen platform, no display) and the thread that
// owns it: every job that needs the application runs there, one at a time.
#include "infra/document/plugin/plugin.hpp"

#include <QtGui/QGuiApplication>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::qtlib {
namespace {

struct QtThread {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<VelmoraQtJob, void*>> jobs;
  std::thread::id id;

  QtThread() {
    // The thread lives as long as the process: a QGuiApplication must be destroyed on the thread
    // that made it, and tearing it down during static destruction would race Qt's own globals.
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    {
      std::lock_guard lock(mu);
      id = std::this_thread::get_id();
    }
    // The platform is chosen on the command line rather than through QT_QPA_PLATFORM, so the
    // process environment is never changed while other threads may read it.
    static int argc = 3;
    static char arg0[] = "velmora-backend";  // the process that loaded the library
    static char arg1[] = "-platform";
    static char arg2[] = "offscreen";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    QGuiApplication* app = nullptr;
    try {
      app = new QGuiApplication(argc, argv);
    } catch (...) {
      log(kError, "utils", "Qt application could not be created");
    }
    (void)app;
    for (;;) {
      std::pair<VelmoraQtJob, void*> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !jobs.empty(); });
        job = jobs.front();
        jobs.pop_front();
      }
      job.first(job.second);  // jobs catch their own failures
    }
  }
};

QtThread& qt_thread() {
  static QtThread* t = new QtThread();  // never destroyed, see above
  return *t;
}

}  // namespace

void post(VelmoraQtJob job, void* context) {
  auto& t = qt_thread();
  {
    std::lock_guard lock(t.mu);
    t.jobs.emplace_back(job, context);
  }
  t.cv.notify_one();
}

bool on_qt_thread() {
  auto& t = qt_thread();
  std::lock_guard lock(t.mu);
  return t.id == std::this_thread::get_id();
}

}  // namespace velmora::qtlib
