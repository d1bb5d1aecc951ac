// Shows Main.qml in the Material style, waits for its first frames, saves
// the window's picture to the file named by the first argument and exits:
// 0 when the picture was saved, 1 when the window never came, 2 when the
// picture could not be written.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

int main(int argc, char* argv[]) {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QGuiApplication app(argc, argv);
    const QString out = app.arguments().value(1, QStringLiteral("quick-check.png"));

    QQmlApplicationEngine engine;
    engine.loadFromModule("QuickCheck", "Main");
    auto* window = engine.rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window == nullptr) {
        std::fprintf(stderr, "quick_check: the window did not load\n");
        return 1;
    }
    std::fprintf(stderr, "quick_check: scene graph on %s\n",
                 window->rendererInterface()->graphicsApi() == QSGRendererInterface::OpenGL
                     ? "OpenGL"
                     : window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software
                           ? "software"
                           : "another API");

    // The picture is taken a moment after the first frame, when the controls'
    // animations have settled; a still scene draws no further frames.
    int frames = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
        if (++frames != 1) return;
        QTimer::singleShot(1500, &app, [&] {
            const QImage picture = window->grabWindow();
            const bool saved = !picture.isNull() && picture.save(out);
            std::fprintf(stderr, "quick_check: %dx%d picture %s %s\n", picture.width(),
                         picture.height(), saved ? "saved to" : "NOT saved to", qPrintable(out));
            app.exit(saved ? 0 : 2);
        });
    });
    QTimer::singleShot(60000, &app, [&] {
        std::fprintf(stderr, "quick_check: no frame within a minute (%d frames)\n", frames);
        app.exit(1);
    });
    return app.exec();
}
