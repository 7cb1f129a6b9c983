"""The results page read back as elements, from Python's HTML parser or from
the DOM that a browser dumps, and the checks that the page's unit test and
its browser test share: what the page must hold, and that it fetches and runs
nothing."""

import html.parser
import re

# Elements without an end tag.
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}
# What would load something or run something in a page.
LOADING = {"script", "link", "img", "iframe", "frame", "object", "embed", "base", "audio",
           "video", "source", "track", "image", "use", "feimage", "form", "input"}
FETCH_RE = re.compile(r"<script|<link|<iframe|<object|<embed|<img|<base|\bsrc\s*=|https?://|"
                      r"@import|url\((?!#)|href=\"(?!#)|javascript:", re.IGNORECASE)


class Element:
    def __init__(self, tag, attrs, parent=None):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def classes(self):
        return (self.attrs.get("class") or "").split()

    def text(self):
        return "".join(child if isinstance(child, str) else child.text()
                       for child in self.children)

    def all(self, tag=None, css=None):
        """Every element below this one, of `tag` and class `css` where given."""
        for child in self.children:
            if isinstance(child, Element):
                if (tag is None or child.tag == tag) and (css is None or css in child.classes()):
                    yield child
                yield from child.all(tag, css)

    def one(self, tag=None, css=None):
        found = list(self.all(tag, css))
        assert len(found) == 1, f"{len(found)} <{tag} class={css}> elements, not 1"
        return found[0]


class _Builder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = self.current = Element("#document", {})

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.current)
        self.current.children.append(element)
        if tag not in VOID:
            self.current = element

    def handle_startendtag(self, tag, attrs):
        self.current.children.append(Element(tag, attrs, self.current))

    def handle_endtag(self, tag):
        element = self.current
        while element is not None and element.tag != tag:
            element = element.parent
        if element is not None and element.parent is not None:
            self.current = element.parent

    def handle_data(self, data):
        self.current.children.append(data)


def parse(text):
    builder = _Builder()
    builder.feed(text)
    builder.close()
    return builder.root


def rows(table):
    """A table's body rows, each a list of its cells' texts."""
    return [[cell.text() for cell in row.all("td")] for row in table.all("tr")
            if list(row.all("td"))]


def fetching(text):
    """What in the page's source would fetch or run something."""
    return FETCH_RE.findall(text)


def loading_elements(root):
    """Elements that would fetch or run something, and event attributes."""
    found = [element.tag for element in root.all() if element.tag in LOADING]
    found += [f"{element.tag} {name}" for element in root.all() for name in element.attrs
              if name.startswith("on")]
    return found


def check_page(test, root, expected):
    """The page's content: `expected` is {"labels", "hosts", "names" (each
    file's configurations' names, by label), "failed" (label: name, of those
    FAILED), "hosts_charted"}."""
    test.assertEqual(loading_elements(root), [])
    policy = [m.attrs.get("content") for m in root.all("meta")
              if (m.attrs.get("http-equiv") or "").lower() == "content-security-policy"]
    test.assertEqual(len(policy), 1, "one policy that forbids every fetch")
    test.assertTrue(policy[0].startswith("default-src 'none'"), policy)
    # Each file named once, in a row above its configurations.
    shown, heading = [], None
    for row in root.one("table", "summary").all("tr"):
        if "group" in row.classes():
            heading = row.one("th").text()
        elif list(row.all("td")):
            shown.append((heading, next(row.all("td")).text().removesuffix(" (baseline)")))
    wanted = [(f"{label}: {host}, ", name) for label, host in
              zip(expected["labels"], expected["hosts"]) for name in expected["names"][label]]
    test.assertEqual([name for _, name in shown], [name for _, name in wanted])
    for (heading, _), (start, _) in zip(shown, wanted):
        test.assertTrue(heading.startswith(start), (heading, start))
    sections = list(root.all("section", "file"))
    test.assertEqual(len(sections), len(expected["labels"]))
    for section, label in zip(sections, expected["labels"]):
        names = expected["names"][label]
        test.assertTrue(section.one("h2").text().startswith(f"{label}: "))
        for css in ("configurations", "phases", "builds"):
            test.assertEqual([row[0].removesuffix(" (baseline)")
                              for row in rows(section.one("table", css))], names, css)
        test.assertEqual([row[0] for row in rows(section.one("table", "calls"))],
                         ["the workload"] + names)
    warnings = [item.text() for item in root.one("ul", "warnings").all("li")]
    test.assertEqual([line.split(" FAILED: ")[0] for line in warnings], expected["failed"])
    svg = root.one("div", "chart").one("svg")
    rates = [panel for panel in svg.all("g", "rates")]
    test.assertEqual(len(rates), expected["hosts_charted"])
    test.assertEqual(len(list(svg.all("g", "instructions"))), 1)
    chart_text = svg.text()
    for label in expected["labels"]:
        for name in expected["names"][label]:
            test.assertIn(name, chart_text)
