# What kavlo's package is kept at: 'latest' (upgraded whenever the repository
# has a newer one), 'installed' (installed once, then left as it is), or one
# Debian version such as '2.5.1-1' or '1:2.5.1-1' (installed exactly, older
# or newer than the one there).
type Kavlo::PackageVersion = Variant[
  Enum['latest', 'installed'],
  Pattern[/\A(?:[0-9]+:)?[0-9][A-Za-z0-9.+~-]*\z/],
]
