/*
 * Checks an image scaler with sources whose result can be worked out by hand: a flat colour, a
 * ramp, stripes and a colour hidden by zero alpha. Each test builds its own image and shares no
 * state with the others. Exact values are asked for only away from the image's edges, except for
 * the flat colour, which must hold everywhere.
 */
#include "gui/lanczos.h"

#include <QTest>

using korvane::gui::lanczos_resize;

class LanczosTest : public QObject {
    Q_OBJECT

private slots:
    void flat_image_stays_flat_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("target");
        QTest::newRow("shrink to the icon size") << QSize(50, 37) << QSize(32, 32);
        QTest::newRow("enlarge") << QSize(7, 5) << QSize(32, 24);
        // No change of size must leave the pixels as they are, too.
        QTest::newRow("same size") << QSize(32, 32) << QSize(32, 32);
    }

    void flat_image_stays_flat()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, target);
        QImage image(source, QImage::Format_ARGB32);
        image.fill(qRgba(10, 200, 30, 255));
        const QImage result = lanczos_resize(image, target);
        QCOMPARE(result.size(), target);
        for (int y = 0; y < target.height(); ++y) {
            for (int x = 0; x < target.width(); ++x) {
                // Holds up to the corners only if the weights add up to one wherever the window is
                // cut; otherwise the border would come out darker or lighter.
                QCOMPARE(result.pixel(x, y), qRgba(10, 200, 30, 255));
            }
        }
    }

    // Lanczos reproduces a linear ramp exactly wherever its window is not cut
    // by the image edge: halving source value 2s gives 4i + 1 at pixel i.
    void halving_a_ramp_gives_the_ramp_at_the_new_centres()
    {
        QImage image(128, 4, QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                image.setPixel(x, y, qRgba(2 * x, 2 * x, 2 * x, 255));
            }
        }
        const QImage result = lanczos_resize(image, QSize(64, 2));
        // Target pixel i is centred between source pixels 2i and 2i + 1, whose values 4i and 4i +
        // 2 average 4i + 1; pixel 3 gives 13. Three pixels at each side are skipped because of the
        // edge.
        for (int i = 3; i < 61; ++i) {
            QCOMPARE(qRed(result.pixel(i, 0)), 4 * i + 1);
            QCOMPARE(qAlpha(result.pixel(i, 1)), 255);
        }
    }

    // Alternating black and white columns halve to an even grey: each source
    // pair around a target centre holds one black and one white pixel.
    void halving_stripes_gives_grey()
    {
        QImage image(64, 8, QImage::Format_ARGB32);
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                image.setPixel(x, y, x % 2 == 0 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
            }
        }
        const QImage result = lanczos_resize(image, QSize(32, 4));
        for (int x = 3; x < 29; ++x) {
            const int grey = qGreen(result.pixel(x, 2));
            // The mean of 0 and 255 is 127.5, so either neighbour is accepted.
            QVERIFY2(grey == 127 || grey == 128, qPrintable(QString::number(grey)));
        }
    }

    // Filtering straight alpha would mix the invisible red into the edge.
    void transparent_colour_does_not_bleed()
    {
        QImage image(64, 64, QImage::Format_ARGB32);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                image.setPixel(x, y, x < 32 ? qRgba(0, 0, 255, 255) : qRgba(255, 0, 0, 0));
            }
        }
        // Straight alpha is needed to read the colour channels as they were before multiplication.
        const QImage result = lanczos_resize(image, QSize(16, 16)).convertToFormat(QImage::Format_ARGB32);
        bool saw_edge = false;
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                const QRgb p = result.pixel(x, y);
                if (qAlpha(p) > 0 && qAlpha(p) < 255) {
                    saw_edge = true;
                }
                // Where alpha is zero the colour is invisible and may hold anything.
                if (qAlpha(p) > 0) {
                    QCOMPARE(qRed(p), 0);
                }
            }
        }
        // Without a partly transparent pixel the edge was never blended, and the check for red
        // would prove nothing.
        QVERIFY(saw_edge);
        QCOMPARE(qAlpha(result.pixel(15, 8)), 0);
    }

    void null_source_or_empty_target_gives_null()
    {
        QVERIFY(lanczos_resize(QImage(), QSize(32, 32)).isNull());
        QImage image(4, 4, QImage::Format_ARGB32);
        image.fill(Qt::white);
        // A size with one side zero is empty, though the other side is not.
        QVERIFY(lanczos_resize(image, QSize(0, 32)).isNull());
    }
};

QTEST_GUILESS_MAIN(LanczosTest)
#include "tst_lanczos.moc"
