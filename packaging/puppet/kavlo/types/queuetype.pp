# The type of the queues a box declares on the broker, the daemon's
# KAVLO_QUEUE_TYPE: every box and the back end of one broker must agree.
type Kavlo::QueueType = Enum['classic', 'quorum']
