# Where the apt repository is: an http://, https:// or file:// URL, one word
# of a sources.list line.
type Kavlo::RepoUrl = Pattern[/\A(?:https?|file):\/\/[^\s\[\]]+\z/]
