#pragma once

// The main() of a test program that is built twice: on Qt's own event dispatcher (the window's
// program) and, with VELTRA_TEST_EPOLL defined, on the EpollDispatcher (the runner, the peer).

#include "EpollDispatcher.h"

#include <QCoreApplication>
#include <QTest>

#ifdef VELTRA_TEST_EPOLL
#define VELTRA_TEST_MAIN_ON_DISPATCHER(TestClass)                                                            \
    int main(int argc, char** argv) {                                                                        \
        QCoreApplication::setEventDispatcher(new veltra::EpollDispatcher);                                   \
        QCoreApplication app(argc, argv);                                                                    \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
#else
#define VELTRA_TEST_MAIN_ON_DISPATCHER(TestClass) QTEST_GUILESS_MAIN(TestClass)
#endif
