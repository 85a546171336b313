/*
 * Builds the two dialog screens and chooses what fills the window. Control enters at view(), which
 * reads the show flags of the state, calls one screen builder and wraps the returned tree in a box
 * as large as the window. The builders only assemble values and change no state; a button carries
 * a message, and the next tree is built from the state after messages are handled.
 */
#include "game/leaderboard.hpp"
#include "settings/path_join.hpp"
#include "view/contact.hpp"
#include "view/view.hpp"

namespace mivora::view {
namespace {

// Ranks count from 1 in the order leaderboard_rows returns, so nothing is sorted here. A size
// without records still gives a column with its heading and a placeholder, which keeps the four
// lists side by side.
Node score_list(const char* heading, const UserConfig& config, GridSize size) {
    Column list{.spacing = 8, .cross = Align::Start, .width = Length::fixed(100)};
    list.children.push_back(Text{.text = heading, .size = 18});
    const auto rows = leaderboard_rows(config, size);
    if (rows.empty()) list.children.push_back(Text{.text = "暂无成绩"});
    for (std::size_t i = 0; i < rows.size(); ++i)
        list.children.emplace_back(Row{
            .children = {Text{.text = std::to_string(i + 1) + " 🥇", .width = Length::fixed(35)},
                         Text{.text = format_seconds(rows[i].duration) + "s",
                              .width = Length::fixed(70)}},
            .spacing = 4});
    return list;
}

// The message always fills on_press, so a button made here is never shown disabled.
Node centred_label_button(const char* label, Padding padding, Length width, Look look,
                          Message message) {
    return Button{.label = {.text = label, .horizontal = Align::Center},
                  .padding = padding,
                  .width = width,
                  .look = look,
                  .on_press = std::move(message)};
}

} // namespace

Node leaderboard_screen(const UserConfig& config) {
    // Four lists of 100 px with three gaps of 15 px take 445 px.
    Row lists{.spacing = 15, .cross = Align::Start};
    // Only the first entry names std::pair: it fixes the element type, with the heading as a const
    // char*, and the bare braces after it convert to that type.
    for (auto [heading, size] : {std::pair{"3×3", GridSize::Size3x3},
                                 {"4×4", GridSize::Size4x4},
                                 {"5×5", GridSize::Size5x5},
                                 {"6×6", GridSize::Size6x6}})
        lists.children.push_back(score_list(heading, config, size));

    // The std::string wrappers are needed, since a literal and a const char* cannot be joined with
    // +.
    Column body{.children = {Text{.text = "🏆 前三名排行榜", .size = 24}, std::move(lists),
                             Text{.text = std::string("邮箱：") + contact_email},
                             Text{.text = std::string("软件更新：") + update_address},
                             centred_label_button("关闭", Padding::all(10), Length::fixed(60),
                                                  Look::Standard, msg::CloseLeaderboard{})},
                .spacing = 20,
                .cross = Align::Center};
    return Box{
        .child = boxed(std::move(body)), .width = Length::fixed(820), .padding = Padding::all(30)};
}

Node donation_screen(const std::expected<std::string, std::string>& image_dir) {
    Column body{.children = {Text{.text = "如果您喜欢我们的作品，可以捐赠来支持我们"},
                             Text{.text = "我们会更积极的动力改进升级软件,做出更多更好的软件"},
                             Text{.text = "感谢您的捐助，谢谢！"}},
                .spacing = 15,
                .padding = Padding::all(20),
                .cross = Align::Center};
    // Without a folder for the pictures the appeal and its button still show.
    if (image_dir)
        body.children.push_back(Row{.children = {Image{join_path(*image_dir, "z.png"), 200, 200},
                                                 Image{join_path(*image_dir, "f.png"), 200, 200}},
                                    .padding = Padding::all(10),
                                    .cross = Align::Start});
    // Added after the optional pictures, so the button ends the column with or without them.
    body.children.push_back(centred_label_button("确定", default_button_padding, Length::shrink(),
                                                 Look::Open, msg::CloseDonation{}));
    return Box{.child = boxed(std::move(body))};
}

Node view(const AppState& state, const ImageDirLookup& image_dir) {
    // The dialogs sit 20 px below the top of the window; the main screen is centred.
    const auto dialog = [](Node screen) {
        return Box{.child = boxed(std::move(screen)),
                   .width = Length::fill(),
                   .height = Length::fill(),
                   .padding = {.top = 20},
                   .horizontal = Align::Center,
                   .vertical = Align::Start};
    };
    // The order decides: with both flags set the leaderboard shows, and image_dir is not called.
    // The lookup runs only when the donation screen is really built.
    if (state.show_leaderboard) return dialog(leaderboard_screen(state.config));
    if (state.show_donation) return dialog(donation_screen(image_dir()));
    return Box{.child = boxed(main_screen(state)),
               .width = Length::fill(),
               .height = Length::fill(),
               .horizontal = Align::Center,
               .vertical = Align::Center};
}

} // namespace mivora::view
