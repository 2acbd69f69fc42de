// Another start of the program, for tst_single_instance:
//   single_instance_helper ask FOLDER BOUND_MS [protect]
//       starts as the program does (with "protect", as with --protect): exits 0
//       when the running instance answered within the bound, 1 (the error on
//       standard error) when it did not, 4 (the reason on standard error) when
//       what answers is another user's, and 2 when it claimed the lock itself,
//       as the first instance
//   single_instance_helper crash FOLDER
//       takes the lock and ends without releasing it, as a crashed run does
#include "main/single_instance.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace korvane;

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const bool protect = arguments.size() == 5 && arguments[4] == u"protect";
    if ((arguments.size() == 4 || protect) && arguments[1] == u"ask") {
        SingleInstance instance(arguments[2]);
        if (instance.claim())
            return 2;
        const auto answer = instance.ask_running_instance_to_show(std::chrono::milliseconds(arguments[3].toInt()),
                                                                 protect);
        if (answer.kind == SingleInstance::Answer::Kind::shown)
            return 0;
        std::fprintf(stderr, "%s\n", qUtf8Printable(answer.reason));
        return answer.kind == SingleInstance::Answer::Kind::refused ? 4 : 1;
    }
    if (arguments.size() == 3 && arguments[1] == u"crash") {
        SingleInstance instance(arguments[2]);
        if (!instance.claim())
            return 1;
        std::fflush(nullptr);
        std::_Exit(0);
    }
    std::fprintf(stderr, "usage: single_instance_helper ask FOLDER BOUND_MS [protect] | crash FOLDER\n");
    return 3;
}
