/*
 * Checks that the default resource directory holds a full copy of the source images, and that an
 * override made with set_resource_dir() takes effect and can be undone.
 */
#include "gui/resources.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

class ResourcesTest : public QObject {
    Q_OBJECT

private slots:
    // The directory is shared state, and cleanup() runs after each test even when it fails, so no
    // override reaches the next one.
    void cleanup() { korvane::gui::set_resource_dir({}); }

    // A program run from the build tree reads the images copied there.
    void build_tree_program_uses_the_copied_images()
    {
        const QString expected = QStringLiteral(KORVANE_BINARY_DIR "/resources");
        QCOMPARE(korvane::gui::resource_dir(), expected);
        const QDir assets(QStringLiteral(KORVANE_SOURCE_DIR "/assets"));
        const QStringList images = assets.entryList({QStringLiteral("*.png"), QStringLiteral("*.ico")}, QDir::Files);
        // With no image in the list the loop would check nothing and still pass.
        QVERIFY(!images.isEmpty());
        for (const QString& image : images) {
            const QFileInfo copied(korvane::gui::resource_path(image));
            QVERIFY2(copied.isFile(), qPrintable(copied.filePath()));
            QCOMPARE(copied.size(), QFileInfo(assets.filePath(image)).size());
        }
    }

    void override_and_back()
    {
        korvane::gui::set_resource_dir(QStringLiteral("/tmp/elsewhere"));
        QCOMPARE(korvane::gui::resource_path(QStringLiteral("logo.png")), QStringLiteral("/tmp/elsewhere/logo.png"));
        korvane::gui::set_resource_dir({});
        QCOMPARE(korvane::gui::resource_dir(), QStringLiteral(KORVANE_BINARY_DIR "/resources"));
    }
};

QTEST_GUILESS_MAIN(ResourcesTest)
#include "tst_resources.moc"
