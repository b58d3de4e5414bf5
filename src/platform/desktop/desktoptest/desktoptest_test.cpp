// The headless desktop itself: it comes up, answers, and leaves nothing
// running; and GTK opens and closes a window on it.
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop/desktoptest/desktoptest.hpp"

namespace tovu::desktoptest {
namespace {

TEST(Desktop, RunsAnXServerAndABusAndStopsBoth) {
  std::string why;
  auto d = Desktop::Start(&why);
  // Where the desktop cannot start, the test is skipped with the reason instead of failing.
  if (!d) GTEST_SKIP() << why;
  const auto pids = d->Pids();
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(Alive(p));

  std::string out;
  ASSERT_EQ(d->Run({"xdotool", "getdisplaygeometry"}, &out), 0) << out;
  EXPECT_EQ(out, "1280 800\n");
  ASSERT_EQ(d->Run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"},
                   &out),
            0)
      << out;
  // Without the cookie the server admits no one.
  EXPECT_NE(d->Run({"env", "XAUTHORITY=/dev/null", "xdotool", "getdisplaygeometry"}), 0);

  // The directory is copied before the reset, as the pids were, because d cannot be asked once it
  // is gone.
  const auto dir = d->Dir();
  d.reset();
  for (pid_t p : pids) EXPECT_FALSE(Alive(p)) << p;
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Desktop, ReportsHowAChildEnded) {
  std::string why;
  auto d = Desktop::Start({.X = false, .Bus = true}, &why);
  if (!d) GTEST_SKIP() << why;
  EXPECT_EQ(d->InChild([] { return std::string(); }), "");
  EXPECT_EQ(d->InChild([] { return std::string("it went wrong"); }), "it went wrong");
  // 134 is 128 plus 6, the number of SIGABRT, which abort raises; a death by signal is reported
  // the way a shell does it.
  EXPECT_THAT(d->InChild([]() -> std::string { std::abort(); }), testing::StartsWith("the child ended with 134"));
  // The child sees the desktop's environment.
  EXPECT_EQ(d->InChild([&] {
    // This desktop was started with a bus but no X server, so DISPLAY has to be unset even if the
    // test itself runs inside a graphical session.
    return std::string(g_getenv("DBUS_SESSION_BUS_ADDRESS")) == d->BusAddress() && !g_getenv("DISPLAY")
               ? ""
               : "wrong environment";
  }),
            "");
}

// A name given twice (a caller's own value after a helper's default) reaches
// the child once, with the later value; a later "NAME=" removes it.
TEST(Desktop, AChildGetsTheLastValueOfANameGivenTwice) {
  const std::filesystem::path out = std::filesystem::path(testing::TempDir()) / "desktoptest-env.txt";
  // A file left by an earlier run must not pass for this run's output.
  std::filesystem::remove(out);
  // The sort gives the lines a fixed order, which env does not promise. The status of the pipeline
  // is that of sort, so it is 0 even when grep matches nothing.
  Process p({"sh", "-c", "env | grep ^TOVU_ENV_ | sort"},
            {"TOVU_ENV_A=default", "TOVU_ENV_B=kept", "TOVU_ENV_A=own", "TOVU_ENV_C=default", "TOVU_ENV_C="}, out);
  ASSERT_TRUE(p.Started());
  ASSERT_EQ(p.Wait(kDeadline), std::optional<int>(0));
  std::ifstream in(out);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "TOVU_ENV_A=own\nTOVU_ENV_B=kept\n");
  std::filesystem::remove(out);
}

TEST(Desktop, GtkOpensAndClosesAWindow) {
  std::string why;
  auto d = Desktop::Start(&why);
  if (!d) GTEST_SKIP() << why;
  const std::string title = "tovu desktop test window";
  const std::string failure = d->InLoop([&](MainLoop& loop) -> std::string {
    std::promise<void> mapped;
    GtkWidget* window = nullptr;
    // GTK calls go through the loop because GTK is to be used from one thread; the waits and the
    // xdotool runs stay outside Invoke, so the loop can go on handling events meanwhile.
    loop.Invoke([&] {
      window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window), title.c_str());
      gtk_window_set_default_size(GTK_WINDOW(window), 420, 760);
      // The swapped form passes the promise as the first argument. Returning FALSE lets the event
      // go on to GTK's other handlers.
      g_signal_connect_swapped(window, "map-event", G_CALLBACK(+[](std::promise<void>* p) {
                                 p->set_value();
                                 return FALSE;
                               }),
                               &mapped);
      gtk_widget_show_all(window);
    });
    if (mapped.get_future().wait_for(kDeadline) != std::future_status::ready) return "the window was not mapped";
    std::string found;
    // xdotool is a client of its own, so it sees the window only as the X server knows it; the
    // search exits nonzero when nothing matches.
    if (d->Run({"xdotool", "search", "--name", title}, &found) != 0 || found.empty()) {
      return "the X server does not list the window";
    }
    loop.Invoke([&] {
      gtk_widget_destroy(window);
      // The sync waits until the server has handled the destroy request, which could otherwise
      // still sit in the client's buffer when xdotool looks.
      gdk_display_sync(gdk_display_get_default());
    });
    if (d->Run({"xdotool", "search", "--name", title}) == 0) return "the window is still there";
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace tovu::desktoptest
