// The app starts on a fresh account's directories, sends its bootstrap and
// shows the privacy consent once the reply is in. It is started as a person
// starts it: nothing tells it where its resources are; it finds its bundle
// beside its executable.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "support/event_loop.h"

namespace {

TEST(App, FreshStartReachesTheConsentLayout) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    const QString dir = home.filePath(QString(var).toLower());
    ASSERT_TRUE(QDir().mkpath(dir));
    env.insert(var, dir);
  }
  env.insert("QT_QPA_PLATFORM", "offscreen");

  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QString out;
  QObject::connect(&app, &QProcess::readyReadStandardOutput, [&] { out += QString::fromUtf8(app.readAllStandardOutput()); });
  app.start(TVX_APP_PATH, {"--trace-layout"});
  ASSERT_TRUE(app.waitForStarted(30000)) << app.errorString().toStdString();

  const bool reached = tvx::ui::testing::spin_until(
      [&] { return out.contains("layout consent\n") || app.state() == QProcess::NotRunning; }, 120000);
  const bool running = app.state() == QProcess::Running;
  app.terminate();
  if (!app.waitForFinished(20000)) {
    app.kill();
    app.waitForFinished(5000);
  }
  EXPECT_TRUE(reached);
  EXPECT_TRUE(running) << "the app ended early";
  EXPECT_TRUE(out.contains("layout starting\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("layout consent\n")) << out.toStdString();

  // Every resource kind the window needs was found in the bundle.
  for (const char* kind : {"calling-codes", "legal-terms", "legal-privacy", "captcha-page", "mark", "table"}) {
    const QString prefix = QStringLiteral("resource %1 ").arg(QLatin1String(kind));
    const qsizetype at = out.indexOf(prefix);
    ASSERT_GE(at, 0) << kind << " not reported:\n" << out.toStdString();
    const QString value = out.mid(at + prefix.size()).section(QLatin1Char('\n'), 0, 0);
    EXPECT_NE(value, QStringLiteral("missing")) << kind;
    EXPECT_FALSE(value.isEmpty()) << kind;
  }
}

}  // namespace
