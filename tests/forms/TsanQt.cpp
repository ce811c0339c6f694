// Linked into the window tests of the ThreadSanitizer build only (KESTRAFIL_TSAN). The Qt libraries
// are not built with ThreadSanitizer, and two things they do would make the run either blind or
// noisy; this file shows them to ThreadSanitizer as what they are. It hides no access of our code.
//
// Starting a program: QProcess uses clone(CLONE_VM | CLONE_VFORK), so the child runs in the parent's
// memory until it execs. ThreadSanitizer's clone interceptor does its after-fork work in that
// child, that is on the parent's own state: the next thread start dies ("starting new threads
// after multi-threaded fork") and race detection stays off for the thread that started the
// program. Every window test runs a tool before its pages start workers. Here that clone becomes a
// real fork(), which ThreadSanitizer handles; the child still only execs or exits.
//
// Handing results to the window thread: Qt orders a queued call or posted event before its
// delivery with its own mutex, which ThreadSanitizer cannot see, so a worker's hand-off could be
// reported as a race depending on timing. Posting through Qt releases one token, and every event
// the window thread delivers acquires it first, as Qt's queue of posted events does.
#if !defined(__SANITIZE_THREAD__)
#error "TsanQt.cpp belongs to the ThreadSanitizer build only"
#endif

#include <QCoreApplication>
#include <QObject>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Fn> Fn Next(const char* name) {
    void* fn = dlsym(RTLD_NEXT, name);
    if (!fn) {
        std::fprintf(stderr, "TsanQt: %s not found behind this test\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(fn);
}

char gPosted;

class TPostedEventAcquire : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent*) override {
        __tsan_acquire(&gPosted);
        return false;
    }
};

// Application event filters see every event delivered to an object of the window thread.
void InstallPostedEventAcquire() {
    QCoreApplication::instance()->installEventFilter(new TPostedEventAcquire(QCoreApplication::instance()));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallPostedEventAcquire)

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority) {
    using Fn = void (*)(QObject*, QEvent*, int);
    static const auto next = Next<Fn>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    __tsan_release(&gPosted);
    next(receiver, event, priority);
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
    using Fn = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const auto next = Next<Fn>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    __tsan_release(&gPosted);
    return next(object, slot, type, ret);
}

// Signals: what moc generates for an emit. A queued connection posts from inside Qt.
void QMetaObject::activate(QObject* sender, const QMetaObject* m, int localSignalIndex, void** argv) {
    using Fn = void (*)(QObject*, const QMetaObject*, int, void**);
    static const auto next = Next<Fn>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    __tsan_release(&gPosted);
    next(sender, m, localSignalIndex, argv);
}

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    pid_t* parentTid = va_arg(ap, pid_t*);
    void* tls = va_arg(ap, void*);
    pid_t* childTid = va_arg(ap, pid_t*);
    va_end(ap);

    if ((flags & (CLONE_VM | CLONE_VFORK)) == (CLONE_VM | CLONE_VFORK) && !(flags & CLONE_THREAD)) {
        const pid_t pid = fork();
        if (pid == 0) _exit(fn(arg));
        // CLONE_PIDFD hands the caller a pidfd through parentTid; fork() does not, so open one.
        if (pid > 0 && (flags & CLONE_PIDFD)) {
            const long pidfd = syscall(SYS_pidfd_open, pid, 0);
            if (pidfd < 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                return -1;
            }
            *reinterpret_cast<int*>(parentTid) = static_cast<int>(pidfd);
        }
        return pid;
    }
    using Fn = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto next = Next<Fn>("clone");
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
