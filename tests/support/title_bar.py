"""The game's window on a Wayland desktop that leaves the title bar to Qt, as read from a
screenshot of the whole screen: where the window stands, its background and its title bar."""
from program_session import rgb

# The themes in the order of the list, with their window backgrounds.
THEMES = ["Light", "KanagawaDragon", "CatppuccinMocha", "Ferra"]
BACKGROUND = {"Light": rgb("#FFFFFF"), "KanagawaDragon": rgb("#181616"),
              "CatppuccinMocha": rgb("#1E1E2E"), "Ferra": rgb("#2B292D")}
# The cells' fill at rest in the two themes a test starts in.
CELL = {"Light": rgb("#5865F2"), "KanagawaDragon": rgb("#223249")}
# The window's content is 500 x 600; Qt's title bar is 30 px above it, its frame 3 px around.
CONTENT_HEIGHT, BAR_HEIGHT, FRAME = 600, 30, 3
# Where a 5 x 5 board's top-left cell stands in the window: 104 px from the content's left edge.
BOARD_LEFT = 104
# The theme list, from the board's left edge and the window's bottom edge; its entries' height.
THEME_LIST = (165, -105)
ENTRY_HEIGHT = 27


def oklab_lightness(colour):
    """The L of Oklab for an sRGB colour."""
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in colour)
    l = (0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b) ** (1 / 3)
    m = (0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b) ** (1 / 3)
    s = (0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b) ** (1 / 3)
    return 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s


class Window:
    """Where the game's window stands on weston's screen, found from its board and the edge of its
    background below it; and what a screenshot shows of it."""

    def __init__(self, shot, theme):
        fill, start = bytes(CELL[theme]), 0
        while (i := shot.pixels.find(fill * 50, start)) != -1:
            start = i + 1
            x, y = i // 3 % shot.width, i // 3 // shot.width
            # A cell, not the wider button above the board: its edges, and its height.
            fill_at = lambda dx, dy: shot.at(x + dx, y + dy) == CELL[theme]  # noqa: E731
            if i % 3 == 0 and not fill_at(-1, 0) and not fill_at(56, 0) and fill_at(0, 54):
                break
        else:
            raise LookupError("no board")
        self.cell = (x, y)
        bottom = y
        while shot.at(x - 50, bottom) == BACKGROUND[theme]:
            bottom += 1
        # The edge of the frame, or of the content where the frame's colour differs: the title
        # bar's middle rows are sampled, which either reading finds.
        self.bottom = bottom
        top = bottom - FRAME - CONTENT_HEIGHT - BAR_HEIGHT
        left = x - BOARD_LEFT
        # Between the icon and the centred title.
        self.bar = [(left + dx, top + dy) for dx in range(30, 80, 5) for dy in range(8, 23, 3)]

    def background(self, shot):
        return shot.at(self.cell[0] - 50, self.cell[1])

    def bar_colour(self, shot):
        colours = [shot.at(x, y) for x, y in self.bar]
        return max(set(colours), key=colours.count)

    def theme_list(self):
        return self.cell[0] + THEME_LIST[0], self.bottom + THEME_LIST[1]
