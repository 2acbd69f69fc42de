#include "main/app.h"

#include "main/async_loop.h"

#include <QApplication>

#include <chrono>

namespace korvane {

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    launch_async_loop();
    const int status = application.exec();
    shutdown_async_loop(std::chrono::seconds(3));
    return status;
}

} // namespace korvane
