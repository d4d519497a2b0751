// The demo game of the Emberfield demo service: a stand-in for "Vyrn.exe" that shows which release is
// installed, the launch arguments and the installed addons, in a small window (or on the terminal when
// there is no display), and exits with code 0 when closed.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef VYRN_WITH_GTK
#include <gtk/gtk.h>
#endif

namespace stdfs = std::filesystem;

namespace {

// Finds the folder through the running executable, not the working directory, so the data files
// are found wherever the game is started from.
std::string gameDir() {
    char buf[PATH_MAX];
    // readlink does not add a terminator; the one byte held back leaves room for it.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    return stdfs::path(buf).parent_path().string();
}

// A missing or empty file gives an empty string, which describe uses to tell that there is nothing
// to show.
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string describe(int argc, char** argv) {
    std::string dir = gameDir();
    std::ostringstream out;
    std::string release = readFirstLine(dir + "/Data/release.txt");
    out << "Heronfold Vyrn — demo client " << (release.empty() ? "(unknown release)" : release) << "\n";
    std::string realm = readFirstLine(dir + "/realmlist.wtf");
    if (!realm.empty()) out << "Realm list: " << realm << "\n";
    out << "Launch arguments:";
    if (argc <= 1) out << " (none)";
    // The brackets show where each argument begins and ends, so one with a space in it, [a b],
    // differs from two, [a] [b].
    for (int i = 1; i < argc; ++i) out << " [" << argv[i] << "]";
    out << "\n";
    std::vector<std::string> addons;
    std::error_code ec;
    // With the error code, a missing AddOns folder gives an empty loop instead of an exception.
    // is_directory follows links, so a link to a folder is listed too.
    for (const auto& e : stdfs::directory_iterator(dir + "/Interface/AddOns", ec))
        if (e.is_directory()) addons.push_back(e.path().filename().string());
    // The directory is read in no particular order; sorting keeps the output the same between
    // runs.
    std::sort(addons.begin(), addons.end());
    out << "Addons:";
    if (addons.empty()) out << " (none)";
    for (size_t i = 0; i < addons.size(); ++i) out << (i ? ", " : " ") << addons[i];
    out << "\n";
    return out.str();
}

int consoleMode(const std::string& text) {
    std::printf("%s", text.c_str());
    // With a terminal on stdin, Enter (or the end of input) quits; otherwise there may be nobody
    // to type, and the program waits for a signal instead.
    if (::isatty(STDIN_FILENO)) {
        std::printf("Press Enter to quit.\n");
        std::fflush(stdout);
        std::getchar();
        return 0;
    }
    // Block the signals before saying so, so that a stop sent right after the line still ends with code 0.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::printf("Running; stop with SIGTERM or Ctrl-C.\n");
    // Output to a pipe is buffered in full, so without the flush a program waiting for this line
    // would not see it.
    std::fflush(stdout);
    int sig = 0;
    // Takes the blocked signal off the queue instead of letting it kill the process, also when it
    // arrived before this call.
    sigwait(&set, &sig);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Built before gtk_init_check, which removes the options it knows from argv; the text is to
    // show the arguments as they were given.
    std::string text = describe(argc, argv);
    bool console = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::string(a) == "-console"; });
#ifdef VYRN_WITH_GTK
    // Returns false without a display, where gtk_init would end the program, so control falls
    // through to consoleMode.
    if (!console && gtk_init_check(&argc, &argv)) {
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(win), "Heronfold Vyrn (demo)");
        gtk_window_set_default_size(GTK_WINDOW(win), 560, 300);
        // Closing the window and the quit button both end in destroy, so this one handler stops
        // gtk_main for either.
        g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
        gtk_container_set_border_width(GTK_CONTAINER(box), 28);
        GtkWidget* title = gtk_label_new(nullptr);
        gtk_label_set_markup(GTK_LABEL(title), "<span size='xx-large' weight='bold' foreground='#c9a46b'>HERONFOLD VYRN</span>");
        GtkWidget* body = gtk_label_new(text.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
        gtk_label_set_xalign(GTK_LABEL(body), 0);
        GtkWidget* quit = gtk_button_new_with_label("Quit game");
        // Swapped, so that the handler's first argument is win; the plain form would destroy the
        // button alone.
        g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_widget_destroy), win);
        gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), body, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(box), quit, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(win), box);
        GtkCssProvider* css = gtk_css_provider_new();
        // The label colour applies to the body text; the title keeps the colour set in its own
        // markup.
        gtk_css_provider_load_from_data(css, "window { background: #14110d; } label { color: #e0e0e0; }", -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        gtk_widget_show_all(win);
        gtk_main();
        return 0;
    }
#endif
    return consoleMode(text);
}
