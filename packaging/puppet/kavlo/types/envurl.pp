# An http:// or https:// URL that ".env" holds as it is: no white space, and
# none of the characters its reader would take for a comment, a quotation, an
# escape or a variable reference (# " ' \ $).
type Kavlo::EnvUrl = Pattern[/\Ahttps?:\/\/[^\s#"'\\$]+\z/]
