// SPDX-License-Identifier: MIT
// The interface kit on GTK 3. GTK is not thread-safe, so every GTK call is
// made on one GUI thread that runs the process's default GLib main context;
// the threads of windows ask it for what they need and wait for the answer.

#include "app/AppDefs.h"
#include "interface/Alert.h"
#include "interface/Backend.h"
#include "interface/Button.h"
#include "interface/Display.h"
#include "interface/FilePanel.h"
#include "interface/FilePanelBackend.h"
#include "interface/RadioButton.h"
#include "interface/StatusBar.h"
#include "interface/TextControl.h"
#include "interface/TextView.h"
#include "interface/Window.h"
#include "support/Locked.h"
#include "support/Wipe.h"

#include <gtk/gtk.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// A window's thread that is busy for longer than this stops taking input.
// Shorter spells pass unseen, so that the controls do not flicker or lose
// the keyboard focus on every message.
constexpr guint kBusyDelayMilliseconds = 200;

struct NativeWindow {
    GtkWidget* window = nullptr;
    GtkWidget* content = nullptr; // holds the top views
    std::vector<const BView*> views;
    guint busyTimer = 0;
};

// GUI thread only. Never destroyed: the GUI thread outlives main.
auto& windows = *new std::unordered_map<const BWindow*, NativeWindow>;
auto& widgets = *new std::unordered_map<const BView*, GtkWidget*>;
// Set while the layer itself changes a widget, so that the signals this
// raises are not taken for a person's doing.
bool updating = false;

status_t start_gui_thread()
{
    // Another copy of this layer in the process, such as the host program's
    // when this one is an add-on's, may already run the loop: then it is
    // the GUI thread.
    if (!g_main_context_acquire(nullptr))
        return B_OK;
    g_main_context_release(nullptr);

    auto initialised = std::make_shared<std::promise<bool>>();
    auto answer = initialised->get_future();
    std::thread([initialised] {
        // Owned from before GTK starts, so that no other thread takes the
        // context for its own in the meantime.
        g_main_context_acquire(nullptr);
        const bool ready = gtk_init_check(nullptr, nullptr);
        initialised->set_value(ready);
        if (!ready) {
            g_main_context_release(nullptr);
            return;
        }
        g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    }).detach();
    return answer.get() ? B_OK : B_ERROR;
}

bool display_available() { return open_display() == B_OK; }

// Runs `function` on the GUI thread and returns once it has run there.
template <typename Function>
void on_gui_thread(Function&& function)
{
    struct Call {
        Function* function = nullptr;
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
    } call;
    call.function = &function;
    auto run = [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        (*call->function)();
        // Notified under the lock: the waiter cannot return, and destroy
        // `call`, before this is done with it.
        std::lock_guard lock(call->lock);
        call->done = true;
        call->finished.notify_one();
        return G_SOURCE_REMOVE;
    };
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, &call, nullptr);
    std::unique_lock lock(call.lock);
    call.finished.wait(lock, [&] { return call.done; });
}

// The size of the font that GTK's default font is when nobody has changed
// it (10 points at 96 dots per inch), in pixels.
constexpr double kDesignFontPixels = 10.0 * 96 / 72;

// Pixels per unit of the window's coordinates. Frames are laid out for the
// default font; a larger font (a text scale, a higher resolution) enlarges
// the whole layout with it, so that what fits there fits here. A scale of
// the display (GDK_SCALE) is GTK's own business: it does not change this.
double unit_pixels()
{
    static const double unit = [] {
        GtkWidget* label = g_object_ref_sink(gtk_label_new(nullptr));
        PangoFontDescription* font = nullptr;
        GtkStyleContext* style = gtk_widget_get_style_context(label);
        gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_FONT, &font, nullptr);
        double size = pango_font_description_get_size(font) / double(PANGO_SCALE);
        if (!pango_font_description_get_size_is_absolute(font))
            size *= pango_cairo_context_get_resolution(gtk_widget_get_pango_context(label)) / 72;
        pango_font_description_free(font);
        g_object_unref(label);
        return std::max(1.0, size / kDesignFontPixels);
    }();
    return unit;
}

int position(float coordinate) { return int(std::lround(coordinate * unit_pixels())); }
// Be rectangles include both edges.
int length(float width) { return position(width) + 1; }

void post_use(BControl* control)
{
    if (!updating)
        control->Window()->PostMessage(backend::kControlUsed, control);
}

void on_clicked(GtkButton*, gpointer control) { post_use(static_cast<BControl*>(control)); }

void on_toggled(GtkToggleButton* button, gpointer control)
{
    if (gtk_toggle_button_get_active(button))
        post_use(static_cast<BControl*>(control));
}

void on_activate(GtkEntry*, gpointer control) { post_use(static_cast<BControl*>(control)); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window)
{
    static_cast<BWindow*>(window)->PostMessage(B_QUIT_REQUESTED);
    return TRUE; // the window closes when it quits, if it agrees to
}

// Some window managers (openbox) offer to minimise every window, whatever
// it allows; a window that must stay in sight comes straight back.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer)
{
    if ((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0)
        gtk_window_deiconify(GTK_WINDOW(widget));
    return FALSE;
}

gboolean paint_view_color(GtkWidget*, cairo_t* cairo, gpointer packedColor)
{
    const auto color = guint32(GPOINTER_TO_UINT(packedColor));
    cairo_set_source_rgb(cairo, (color >> 16 & 0xff) / 255.0, (color >> 8 & 0xff) / 255.0, (color & 0xff) / 255.0);
    cairo_paint(cairo);
    return FALSE; // the children draw on top
}

GtkWidget* widget_of(const BView* view)
{
    auto found = widgets.find(view);
    return found == widgets.end() ? nullptr : found->second;
}

// The widget of the radio button's last sibling radio button made so far,
// whose group it joins.
GtkWidget* previous_radio(const BView* radio)
{
    GtkWidget* previous = nullptr;
    const BView* parent = radio->Parent();
    for (int32 i = 0; parent != nullptr && parent->ChildAt(i) != radio; i++)
        if (dynamic_cast<const BRadioButton*>(parent->ChildAt(i)) != nullptr)
            previous = widget_of(parent->ChildAt(i));
    return previous;
}

// The text of a field whose typing is hidden, a key's, where GTK would keep
// it in memory of its own: in pages of its own, locked against swapping where
// the system allows it, and wiped as it changes and when it goes.
struct LockedBuffer {
    GtkEntryBuffer parent;
    char* text; // kLockedBytes bytes, the text and a zero byte after it
    gsize bytes;
    guint characters;
};

struct LockedBufferClass {
    GtkEntryBufferClass parent;
};

// A key of 4096 characters, each of up to four bytes, and its zero byte.
constexpr guint kLockedCharacters = 4096;
constexpr gsize kLockedBytes = 5 * 4096;
static_assert(kLockedBytes > kLockedCharacters * 4);

gsize byte_offset(const char* text, guint characters)
{
    return gsize(g_utf8_offset_to_pointer(text, glong(characters)) - text);
}

const gchar* locked_get_text(GtkEntryBuffer* buffer, gsize* bytes)
{
    auto* self = reinterpret_cast<LockedBuffer*>(buffer);
    if (bytes != nullptr)
        *bytes = self->bytes;
    return self->text;
}

guint locked_get_length(GtkEntryBuffer* buffer) { return reinterpret_cast<LockedBuffer*>(buffer)->characters; }

// GTK keeps within the maximum length set below before it calls this.
guint locked_insert_text(GtkEntryBuffer* buffer, guint position, const gchar* characters, guint count)
{
    auto* self = reinterpret_cast<LockedBuffer*>(buffer);
    const gsize size = byte_offset(characters, count);
    if (self->bytes + size >= kLockedBytes)
        return 0;
    const gsize at = byte_offset(self->text, std::min(position, self->characters));
    std::memmove(self->text + at + size, self->text + at, self->bytes - at + 1);
    std::memcpy(self->text + at, characters, size);
    self->bytes += size;
    self->characters += count;
    gtk_entry_buffer_emit_inserted_text(buffer, position, characters, count);
    return count;
}

guint locked_delete_text(GtkEntryBuffer* buffer, guint position, guint count)
{
    auto* self = reinterpret_cast<LockedBuffer*>(buffer);
    position = std::min(position, self->characters);
    count = std::min(count, self->characters - position);
    const gsize start = byte_offset(self->text, position);
    const gsize end = byte_offset(self->text, position + count);
    std::memmove(self->text + start, self->text + end, self->bytes - end + 1);
    self->bytes -= end - start;
    self->characters -= count;
    wipe(self->text + self->bytes + 1, kLockedBytes - self->bytes - 1);
    gtk_entry_buffer_emit_deleted_text(buffer, position, count);
    return count;
}

GObjectClass* locked_parent_class = nullptr;

void locked_finalize(GObject* object)
{
    auto* self = reinterpret_cast<LockedBuffer*>(object);
    wipe(self->text, kLockedBytes);
    munmap(self->text, kLockedBytes);
    locked_parent_class->finalize(object);
}

void locked_class_init(gpointer klass, gpointer)
{
    locked_parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = locked_finalize;
    auto* buffer = GTK_ENTRY_BUFFER_CLASS(klass);
    buffer->get_text = locked_get_text;
    buffer->get_length = locked_get_length;
    buffer->insert_text = locked_insert_text;
    buffer->delete_text = locked_delete_text;
}

void locked_instance_init(GTypeInstance* instance, gpointer)
{
    auto* self = reinterpret_cast<LockedBuffer*>(instance);
    void* pages = mmap(nullptr, kLockedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        g_error("cannot map memory for a key field");
    self->text = static_cast<char*>(pages);
    // Where the lock limit allows none, the text is held unlocked.
    lock_in_memory(self->text, kLockedBytes);
    madvise(self->text, kLockedBytes, MADV_DONTDUMP);
    self->bytes = 0;
    self->characters = 0;
}

GtkEntryBuffer* locked_buffer_new()
{
    static const GType type =
        g_type_register_static_simple(GTK_TYPE_ENTRY_BUFFER, "FernlockLockedBuffer", sizeof(LockedBufferClass),
                                      locked_class_init, sizeof(LockedBuffer), locked_instance_init, GTypeFlags(0));
    auto* buffer = GTK_ENTRY_BUFFER(g_object_new(type, nullptr));
    gtk_entry_buffer_set_max_length(buffer, int(kLockedCharacters));
    return buffer;
}

GtkWidget* make_text_control(BTextControl* control, NativeWindow& native)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* label = gtk_label_new(control->Label());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_size_request(label, position(control->Divider()), -1);
    BTextView* view = control->TextView();
    GtkWidget* entry;
    if (view->IsTypingHidden()) {
        GtkEntryBuffer* buffer = locked_buffer_new();
        entry = gtk_entry_new_with_buffer(buffer);
        g_object_unref(buffer);
    } else {
        entry = gtk_entry_new();
    }
    // Sized by its frame, not by a count of characters.
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 0);
    gtk_widget_set_size_request(entry, length(control->Frame().Width()) - position(control->Divider()), -1);
    gtk_widget_set_hexpand(entry, TRUE);
    // One line of text, however high the frame: the design's two fields
    // differ in height, and both show as a line of the font.
    gtk_widget_set_valign(entry, GTK_ALIGN_CENTER);
    gtk_entry_set_text(GTK_ENTRY(entry), view->Text());
    gtk_entry_set_visibility(GTK_ENTRY(entry), !view->IsTypingHidden());
    if (view->IsTypingHidden())
        gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_widget_set_can_focus(entry, (view->Flags() & B_NAVIGABLE) != 0);
    g_signal_connect(entry, "activate", G_CALLBACK(on_activate), control);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), entry, TRUE, TRUE, 0);
    widgets[view] = entry;
    native.views.push_back(view);
    return box;
}

// The text above, the bar below; a long text loses its middle, not its end.
GtkWidget* make_status_bar(const BStatusBar* status)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* label = gtk_label_new(status->Text());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    GtkWidget* bar = gtk_progress_bar_new();
    if (status->MaxValue() > 0)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), status->CurrentValue() / status->MaxValue());
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    g_object_set_data(G_OBJECT(box), "label", label);
    g_object_set_data(G_OBJECT(box), "bar", bar);
    return box;
}

GtkWidget* make_widget(BView* view, NativeWindow& native);

// Places the view at its frame: at least the frame's size, more where the
// toolkit needs it to show a label whole.
void put_view(GtkWidget* fixed, BView* view, NativeWindow& native)
{
    GtkWidget* widget = make_widget(view, native);
    gtk_widget_set_size_request(widget, length(view->Frame().Width()), length(view->Frame().Height()));
    gtk_widget_set_no_show_all(widget, view->IsHidden());
    // Added as to any container, so that the accessibility tree tells of it
    // (gtk_fixed_put does not): a screen reader hears of a status that comes
    // up during a run.
    gtk_container_add(GTK_CONTAINER(fixed), widget);
    gtk_fixed_move(GTK_FIXED(fixed), widget, position(view->Frame().left), position(view->Frame().top));
}

GtkWidget* make_widget(BView* view, NativeWindow& native)
{
    GtkWidget* widget;
    if (auto* radio = dynamic_cast<BRadioButton*>(view)) {
        GtkWidget* group = previous_radio(radio);
        widget = group == nullptr
                     ? gtk_radio_button_new_with_label(nullptr, radio->Label())
                     : gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(group), radio->Label());
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), radio->Value() == B_CONTROL_ON);
        g_signal_connect(widget, "toggled", G_CALLBACK(on_toggled), radio);
    } else if (auto* button = dynamic_cast<BButton*>(view)) {
        widget = gtk_button_new_with_label(button->Label());
        g_signal_connect(widget, "clicked", G_CALLBACK(on_clicked), button);
    } else if (auto* text = dynamic_cast<BTextControl*>(view)) {
        widget = make_text_control(text, native);
    } else if (auto* status = dynamic_cast<BStatusBar*>(view)) {
        widget = make_status_bar(status);
    } else {
        widget = gtk_fixed_new();
        const rgb_color color = view->ViewColor();
        const guint32 packed = guint32(color.red) << 16 | guint32(color.green) << 8 | color.blue;
        g_signal_connect(widget, "draw", G_CALLBACK(paint_view_color), GUINT_TO_POINTER(packed));
        for (int32 i = 0; i < view->CountChildren(); i++)
            put_view(widget, view->ChildAt(i), native);
    }
    if (dynamic_cast<BControl*>(view) != nullptr && dynamic_cast<BTextControl*>(view) == nullptr)
        gtk_widget_set_can_focus(widget, (view->Flags() & B_NAVIGABLE) != 0);
    if (auto* control = dynamic_cast<BControl*>(view))
        gtk_widget_set_sensitive(widget, control->IsEnabled());
    widgets[view] = widget;
    native.views.push_back(view);
    return widget;
}

// What the window manager may offer for the window, and so which buttons of
// its title bar it shows: it can always be moved and closed.
void tell_window_manager(GdkWindow* window, uint32 flags)
{
    const bool resizable = (flags & B_NOT_RESIZABLE) == 0;
    const bool zoomable = resizable && (flags & B_NOT_ZOOMABLE) == 0;
    const bool minimizable = (flags & B_NOT_MINIMIZABLE) == 0;
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    int decorations = GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU;
    if (resizable) {
        functions |= GDK_FUNC_RESIZE;
        decorations |= GDK_DECOR_RESIZEH;
    }
    if (zoomable) {
        functions |= GDK_FUNC_MAXIMIZE;
        decorations |= GDK_DECOR_MAXIMIZE;
    }
    if (minimizable) {
        functions |= GDK_FUNC_MINIMIZE;
        decorations |= GDK_DECOR_MINIMIZE;
    }
    gdk_window_set_functions(window, GdkWMFunction(functions));
    gdk_window_set_decorations(window, GdkWMDecoration(decorations));
}

void build_window(BWindow* window)
{
    NativeWindow& native = windows[window];
    native.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtkWindow = GTK_WINDOW(native.window);
    gtk_window_set_title(gtkWindow, window->Title());
    gtk_window_set_resizable(gtkWindow, (window->Flags() & B_NOT_RESIZABLE) == 0);
    // The frame is the content area's: a window manager puts its border
    // around it, not in its place.
    gtk_window_set_gravity(gtkWindow, GDK_GRAVITY_STATIC);
    gtk_window_move(gtkWindow, position(window->Frame().left), position(window->Frame().top));

    native.content = gtk_fixed_new();
    gtk_widget_set_size_request(native.content, length(window->Frame().Width()), length(window->Frame().Height()));
    gtk_container_add(GTK_CONTAINER(native.window), native.content);
    for (int32 i = 0; i < window->CountChildren(); i++)
        put_view(native.content, window->ChildAt(i), native);
    g_signal_connect(native.window, "delete-event", G_CALLBACK(on_delete), window);
    gtk_widget_realize(native.window);
    tell_window_manager(gtk_widget_get_window(native.window), window->Flags());
    if ((window->Flags() & B_NOT_MINIMIZABLE) != 0)
        g_signal_connect(native.window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    gtk_widget_show_all(native.window);
    gtk_window_set_focus(gtkWindow, nullptr);
}

// Only the controls: a status bar that tells what the busy window does
// must not look disabled.
void take_input(NativeWindow* native, bool taken)
{
    for (const BView* view : native->views)
        if (auto* control = dynamic_cast<const BControl*>(view))
            if (GtkWidget* widget = widget_of(view))
                gtk_widget_set_sensitive(widget, taken && control->IsEnabled());
}

gboolean stop_input(gpointer data)
{
    auto* native = static_cast<NativeWindow*>(data);
    native->busyTimer = 0;
    take_input(native, false);
    return G_SOURCE_REMOVE;
}

NativeWindow* native_of(const BWindow* window)
{
    auto found = windows.find(window);
    return found == windows.end() ? nullptr : &found->second;
}

// A dialog's answer, given on the GUI thread to the thread that waits for it.
template <typename Value>
struct Answer {
    std::mutex lock;
    std::condition_variable given;
    bool answered = false;
    Value value{};

    void Give(Value answer)
    {
        // Notified under the lock: the waiter cannot return, and destroy
        // this, before this is done with it.
        std::lock_guard hold(lock);
        value = std::move(answer);
        answered = true;
        given.notify_one();
    }

    Value Wait()
    {
        std::unique_lock hold(lock);
        given.wait(hold, [&] { return answered; });
        return value;
    }
};

struct AlertAnswer : Answer<int32> {
    int32 lastButton = 0;
};

void on_alert_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* answer = static_cast<AlertAnswer*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Closed without a button (Escape, or its close box): as its last button.
    answer->Give(response >= 0 ? response : answer->lastButton);
}

// No value when the chooser was cancelled or closed.
using ChooserAnswer = Answer<std::optional<std::string>>;

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data)
{
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    static_cast<ChooserAnswer*>(data)->Give(std::move(path));
}

void cancel_busy_timer(NativeWindow* native)
{
    if (native->busyTimer != 0)
        g_source_remove(native->busyTimer);
    native->busyTimer = 0;
}

} // namespace

status_t open_display()
{
    static std::once_flag once;
    static status_t status = B_ERROR;
    std::call_once(once, [] { status = start_gui_thread(); });
    return status;
}

namespace backend {

rgb_color system_color(color_which)
{
    rgb_color color{216, 216, 216, 255};
    if (!display_available())
        return color;
    on_gui_thread([&] {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GdkRGBA background;
        if (gtk_style_context_lookup_color(gtk_widget_get_style_context(window), "theme_bg_color", &background))
            color = rgb_color{uint8(std::lround(background.red * 255)), uint8(std::lround(background.green * 255)),
                              uint8(std::lround(background.blue * 255)), 255};
        gtk_widget_destroy(window);
    });
    return color;
}

float string_width(const char* text)
{
    if (!display_available())
        return 0;
    float width = 0;
    on_gui_thread([&] {
        GtkWidget* label = g_object_ref_sink(gtk_label_new(nullptr));
        PangoLayout* layout = gtk_widget_create_pango_layout(label, text);
        int pixels = 0;
        pango_layout_get_pixel_size(layout, &pixels, nullptr);
        g_object_unref(layout);
        g_object_unref(label);
        width = float(pixels / unit_pixels());
    });
    return width;
}

void show_window(BWindow* window)
{
    if (!display_available()) {
        std::fprintf(stderr, "Cannot show the window \"%s\": no display could be opened.\n", window->Title());
        window->PostMessage(B_QUIT_REQUESTED);
        return;
    }
    on_gui_thread([&] { build_window(window); });
}

void close_window(BWindow* window)
{
    on_gui_thread([&] {
        NativeWindow* native = native_of(window);
        if (native == nullptr)
            return;
        cancel_busy_timer(native);
        for (const BView* view : native->views)
            widgets.erase(view);
        updating = true;
        gtk_widget_destroy(native->window);
        updating = false;
        windows.erase(window);
    });
}

void handling_started(BWindow* window)
{
    on_gui_thread([&] {
        if (NativeWindow* native = native_of(window); native != nullptr && native->busyTimer == 0)
            native->busyTimer = g_timeout_add(kBusyDelayMilliseconds, stop_input, native);
    });
}

void handling_ended(BWindow* window)
{
    on_gui_thread([&] {
        NativeWindow* native = native_of(window);
        if (native == nullptr)
            return;
        cancel_busy_timer(native);
        take_input(native, true);
    });
}

void value_changed(BControl* control, int32 value)
{
    on_gui_thread([&] {
        GtkWidget* widget = widget_of(control);
        if (widget == nullptr || !GTK_IS_TOGGLE_BUTTON(widget))
            return;
        updating = true;
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), value == B_CONTROL_ON);
        updating = false;
    });
}

void enabled_changed(BControl* control, bool enabled)
{
    on_gui_thread([&] {
        if (GtkWidget* widget = widget_of(control))
            gtk_widget_set_sensitive(widget, enabled);
    });
}

void text_changed(BTextView* view, const char* text)
{
    on_gui_thread([&] {
        if (GtkWidget* entry = widget_of(view)) {
            updating = true;
            gtk_entry_set_text(GTK_ENTRY(entry), text);
            updating = false;
        }
    });
}

void typing_hidden_changed(BTextView* view, bool hidden)
{
    on_gui_thread([&] {
        if (GtkWidget* entry = widget_of(view)) {
            gtk_entry_set_visibility(GTK_ENTRY(entry), !hidden);
            gtk_entry_set_input_purpose(GTK_ENTRY(entry),
                                        hidden ? GTK_INPUT_PURPOSE_PASSWORD : GTK_INPUT_PURPOSE_FREE_FORM);
        }
    });
}

void status_text_changed(BStatusBar* bar, const char* text)
{
    on_gui_thread([&] {
        if (GtkWidget* box = widget_of(bar))
            gtk_label_set_text(GTK_LABEL(g_object_get_data(G_OBJECT(box), "label")), text);
    });
}

void status_pulsed(BStatusBar* bar)
{
    on_gui_thread([&] {
        if (GtkWidget* box = widget_of(bar))
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(g_object_get_data(G_OBJECT(box), "bar")));
    });
}

void status_value_changed(BStatusBar* bar, float fraction)
{
    on_gui_thread([&] {
        if (GtkWidget* box = widget_of(bar))
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(g_object_get_data(G_OBJECT(box), "bar")), fraction);
    });
}

void view_added(BView* view)
{
    on_gui_thread([&] {
        NativeWindow* native = native_of(view->Window());
        if (native == nullptr)
            return;
        GtkWidget* parent = view->Parent() == nullptr ? native->content : widget_of(view->Parent());
        if (parent == nullptr || !GTK_IS_FIXED(parent))
            return; // only plain views hold others
        put_view(parent, view, *native);
        if (!view->IsHidden())
            gtk_widget_show_all(widget_of(view));
    });
}

void view_hidden_changed(BView* view, bool hidden)
{
    on_gui_thread([&] {
        GtkWidget* widget = widget_of(view);
        if (widget == nullptr)
            return;
        gtk_widget_set_no_show_all(widget, hidden);
        if (hidden)
            gtk_widget_hide(widget);
        else
            gtk_widget_show_all(widget);
    });
}

void read_text(const BTextView* view, SecretString* text)
{
    on_gui_thread([&] {
        if (GtkWidget* entry = widget_of(view))
            text->SetTo(gtk_entry_get_text(GTK_ENTRY(entry)));
    });
}

int32 run_alert(const BAlert* alert, BWindow* window)
{
    if (!display_available()) {
        std::fprintf(stderr, "%s\n", alert->Text());
        return 0;
    }
    AlertAnswer answer;
    answer.lastButton = alert->CountButtons() - 1;
    on_gui_thread([&] {
        NativeWindow* native = native_of(window);
        GtkWindow* parent = native == nullptr ? nullptr : GTK_WINDOW(native->window);
        GtkWidget* dialog =
            gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", alert->Text());
        gtk_window_set_title(GTK_WINDOW(dialog), alert->Title());
        for (int32 i = 0; i < alert->CountButtons(); i++)
            gtk_dialog_add_button(GTK_DIALOG(dialog), alert->ButtonLabel(i), i);
        // Enter presses the last button, by convention the one that goes ahead.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), answer.lastButton);
        g_signal_connect(dialog, "response", G_CALLBACK(on_alert_response), &answer);
        gtk_widget_show_all(dialog);
    });
    return answer.Wait();
}

bool run_file_panel(const BFilePanel* panel, BString* path)
{
    if (!display_available())
        return false;
    ChooserAnswer answer;
    on_gui_thread([&] {
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(panel->Title(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        // What is chosen is handed on as a path: remote files have none.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        // Where the program was started: a person's home folder from a menu,
        // the folder at hand from a terminal.
        gchar* folder = g_get_current_dir();
        gtk_file_chooser_set_current_folder(chooser, folder);
        g_free(folder);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), &answer);
        gtk_widget_show(dialog);
    });
    const std::optional<std::string> chosen = answer.Wait();
    if (!chosen)
        return false;
    *path = chosen->c_str();
    return true;
}

} // namespace backend
