// A Qt Core program that does nothing: the start-up every Qt tool pays, as a yardstick for
// the one-shot figures of bench_headless.
#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    return 0;
}
