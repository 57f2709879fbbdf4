/*
 * ffmpeg-relay.c - a Winelib "ffmpeg.exe" that runs the host's real FFmpeg.
 *
 * Built with winegcc (Debian package wine64-tools) as an ELF Winelib module
 * (ffmpeg.exe.so) plus a fake PE stub (ffmpeg.exe) made by
 * `winebuild --fake-module`; see scripts/windows/build-ffmpeg-relay.sh.
 * The Windows build's tests use it to run sonquill.exe under Wine with the
 * host's FFmpeg.
 *
 * A Windows program running under Wine that starts "ffmpeg.exe" (found via
 * its own directory or the Windows PATH, e.g. WINEPATH) gets this relay, which:
 *   - parses its command line the way the real ffmpeg.exe does
 *     (CommandLineToArgvW on GetCommandLineW),
 *   - converts arguments that are Windows paths (C:\..., Z:/..., \\?\...,
 *     and "file:" followed by such a path, plus existing relative paths that
 *     contain a backslash) to Unix paths with wine_get_unix_file_name(),
 *     everything else to UTF-8,
 *   - fork()s and exec()s the Linux FFmpeg (FFMPEG_RELAY_TARGET, default
 *     /usr/bin/ffmpeg) in the Unix equivalent of the current Windows directory,
 *     with stdin, stdout and stderr on Unix pipes,
 *   - copies its own Windows stdin into FFmpeg's stdin (a thread of its own;
 *     a NUL stdin gives FFmpeg an empty one),
 *   - copies those pipes to its own Windows stdout/stderr handles with
 *     WriteFile() (under Wine those are usually pipes created by the Windows
 *     parent; Wine cannot hand such pipes to a Unix child directly),
 *   - exits with FFmpeg's exit status (128+N if it died from signal N).
 * The child gets SIGKILL if the relay dies (PR_SET_PDEATHSIG), so a parent
 * that TerminateProcess()es the relay also stops FFmpeg.
 * Windows environment variables set by the parent (except PATH, TEMP, TMP,
 * HOME, PWD and WINE*) are passed on to FFmpeg.
 * FFMPEG_RELAY_DEBUG=1 prints the translated command to stderr.
 */
#define _GNU_SOURCE
#include <windows.h>
#include <shellapi.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static char *utf8_from_wide(const WCHAR *w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
    char *s = malloc(n > 0 ? n : 1);
    if (n <= 0) { s[0] = 0; return s; }
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL);
    return s;
}

static char *unix_path(const WCHAR *w)
{
    char *u = wine_get_unix_file_name(w);
    char *r;
    if (!u) return NULL;
    r = strdup(u);
    HeapFree(GetProcessHeap(), 0, u);
    return r;
}

static int is_wide_alpha(WCHAR c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* C:\x, C:/x, \\?\C:\x, \\server\share */
static int is_windows_abs_path(const WCHAR *w)
{
    if (is_wide_alpha(w[0]) && w[1] == ':' && (w[2] == '\\' || w[2] == '/'))
        return 1;
    if (w[0] == '\\' && w[1] == '\\')
        return 1;
    return 0;
}

static int has_backslash(const WCHAR *w)
{
    for (; *w; w++) if (*w == '\\') return 1;
    return 0;
}

static char *convert_arg(const WCHAR *w)
{
    char *r = NULL;
    static const WCHAR file_prefix[] = {'f','i','l','e',':',0};

    if (CompareStringOrdinal(w, 5, file_prefix, 5, TRUE) == CSTR_EQUAL &&
        lstrlenW(w) > 5 && is_windows_abs_path(w + 5)) {
        char *u = unix_path(w + 5);
        if (u) {
            r = malloc(strlen(u) + 6);
            strcpy(r, "file:");
            strcat(r, u);
            free(u);
            return r;
        }
    }
    if (is_windows_abs_path(w)) {
        if ((r = unix_path(w))) return r;
    } else if (has_backslash(w) && w[0] != '-' &&
               GetFileAttributesW(w) != INVALID_FILE_ATTRIBUTES) {
        WCHAR full[MAX_PATH * 4];
        DWORD n = GetFullPathNameW(w, ARRAYSIZE(full), full, NULL);
        if (n > 0 && n < ARRAYSIZE(full) && (r = unix_path(full))) return r;
    }
    return utf8_from_wide(w);
}

/* Windows variables that must not override the Unix environment. */
static int skip_env_name(const char *kv)
{
    static const char *const skip[] = { "PATH=", "TEMP=", "TMP=", "HOME=", "PWD=", NULL };
    int i;
    for (i = 0; skip[i]; i++)
        if (!strncasecmp(kv, skip[i], strlen(skip[i]))) return 1;
    if (!strncasecmp(kv, "WINE", 4)) return 1;
    if (kv[0] == '=' || !strchr(kv, '=')) return 1; /* "=C:=C:\..." entries */
    return 0;
}

static char **build_env(void)
{
    size_t n = 0, cap = 64, i;
    char **env = malloc(cap * sizeof *env);
    WCHAR *block = GetEnvironmentStringsW(), *p;

    for (i = 0; environ && environ[i]; i++) {
        if (n + 2 > cap) env = realloc(env, (cap *= 2) * sizeof *env);
        env[n++] = environ[i];
    }
    for (p = block; p && *p; p += lstrlenW(p) + 1) {
        char *kv = utf8_from_wide(p);
        size_t name_len, j;
        if (skip_env_name(kv)) { free(kv); continue; }
        name_len = strchr(kv, '=') - kv + 1;
        for (j = 0; j < n; j++)
            if (!strncmp(env[j], kv, name_len)) break;
        if (j < n) { env[j] = kv; continue; }
        if (n + 2 > cap) env = realloc(env, (cap *= 2) * sizeof *env);
        env[n++] = kv;
    }
    env[n] = NULL;
    if (block) FreeEnvironmentStringsW(block);
    return env;
}

static void write_all(HANDLE h, const char *buf, size_t len)
{
    while (len > 0 && h && h != INVALID_HANDLE_VALUE) {
        DWORD done = 0;
        if (!WriteFile(h, buf, (DWORD)len, &done, NULL) || done == 0) return;
        buf += done;
        len -= done;
    }
}

/* Copies the relay's Windows stdin to FFmpeg's until either side ends. */
static DWORD WINAPI copy_input(void *arg)
{
    int fd = *(int *)arg;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[65536];
    DWORD got = 0;
    while (in && in != INVALID_HANDLE_VALUE && ReadFile(in, buf, sizeof buf, &got, NULL) && got > 0) {
        char *p = buf;
        while (got > 0) {
            ssize_t n = write(fd, p, got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) { close(fd); return 0; }
            p += n;
            got -= (DWORD)n;
        }
    }
    close(fd);
    return 0;
}

static void fail(const char *what)
{
    char msg[512];
    int len = snprintf(msg, sizeof msg, "ffmpeg-relay: %s: %s\n", what, strerror(errno));
    write_all(GetStdHandle(STD_ERROR_HANDLE), msg, len > 0 ? (size_t)len : 0);
    ExitProcess(127);
}

int main(void)
{
    int wargc = 0, i, in_pipe[2], out_pipe[2], err_pipe[2], status = 0, code;
    WCHAR **wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    const char *target = getenv("FFMPEG_RELAY_TARGET");
    char **args, **env, *cwd = NULL;
    WCHAR wcwd[MAX_PATH * 4];
    HANDLE hout = GetStdHandle(STD_OUTPUT_HANDLE), herr = GetStdHandle(STD_ERROR_HANDLE);
    pid_t pid;
    struct pollfd fds[2];
    int open_fds = 2;

    if (!target || !*target) target = "/usr/bin/ffmpeg";
    if (!wargv) wargc = 0;

    args = calloc((size_t)wargc + 2, sizeof *args);
    args[0] = (char *)target;
    for (i = 1; i < wargc; i++) args[i] = convert_arg(wargv[i]);
    args[wargc > 0 ? wargc : 1] = NULL;
    env = build_env();

    if (GetCurrentDirectoryW(ARRAYSIZE(wcwd), wcwd)) cwd = unix_path(wcwd);

    if (getenv("FFMPEG_RELAY_DEBUG")) {
        char line[8192];
        size_t off = 0;
        off += snprintf(line + off, sizeof line - off, "ffmpeg-relay: cwd=%s exec", cwd ? cwd : "?");
        for (i = 0; args[i] && off < sizeof line - 1; i++)
            off += snprintf(line + off, sizeof line - off, " [%s]", args[i]);
        if (off > sizeof line - 2) off = sizeof line - 2;
        line[off++] = '\n';
        write_all(herr, line, off);
    }

    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        fail("pipe");
    /* An FFmpeg that stops reading must show as EPIPE to the copying thread. */
    signal(SIGPIPE, SIG_IGN);

    /* Wine may ignore SIGCHLD; make sure waitpid() sees the child. */
    signal(SIGCHLD, SIG_DFL);

    pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        /* child: only async-signal-safe calls until execve */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        syscall(SYS_close_range, 3U, ~0U, 0U);
        if (cwd) { if (chdir(cwd)) { /* keep going in the inherited cwd */ } }
        /* reset signal dispositions/mask inherited from Wine */
        {
            sigset_t none;
            int s;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, NULL);
            for (s = 1; s < 32; s++) if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
        }
        execve(target, args, env);
        {
            static const char m[] = "ffmpeg-relay: cannot execute the real ffmpeg\n";
            if (write(2, m, sizeof m - 1)) {}
        }
        _exit(127);
    }

    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    {
        HANDLE copier = CreateThread(NULL, 0, copy_input, &in_pipe[1], 0, NULL);
        if (!copier) close(in_pipe[1]);
        else CloseHandle(copier);
    }
    fds[0].fd = out_pipe[0]; fds[0].events = POLLIN;
    fds[1].fd = err_pipe[0]; fds[1].events = POLLIN;
    while (open_fds > 0) {
        int r = poll(fds, 2, -1);
        if (r < 0) { if (errno == EINTR) continue; break; }
        for (i = 0; i < 2; i++) {
            char buf[65536];
            ssize_t n;
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                write_all(i == 0 ? hout : herr, buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }

    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) { status = 0x7f00; break; }
    }
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    else code = 127;
    ExitProcess((UINT)code);
    return code;
}
