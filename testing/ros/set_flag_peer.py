#!/usr/bin/python3
"""rospy std_srvs/SetBool server: the service a bridge offers as a callable.

  set_flag_peer.py NAME SERVICE
      serves std_srvs/SetBool on SERVICE: data true answers success with the
      message "flag on", data false success false with "flag off"; prints
      "called DATA" for every call and "ready" once registered; SIGTERM ends it

Run with Debian's /usr/bin/python3, which sees rospy and std_srvs; the ROS
environment comes from the caller.
"""

import signal
import sys
import time

import rospy
from std_srvs.srv import SetBool, SetBoolResponse


def say(*words):
    sys.stdout.write(" ".join(words) + "\n")
    sys.stdout.flush()


stopping = False


def main():
    node, service = sys.argv[1], sys.argv[2]
    rospy.init_node(node, anonymous=False, disable_signals=True)

    def stop(*_):
        global stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)

    def set_flag(request):
        say("called", "true" if request.data else "false")
        return SetBoolResponse(success=request.data, message="flag on" if request.data else "flag off")

    rospy.Service(service, SetBool, set_flag)
    say("ready")
    while not stopping and not rospy.is_shutdown():
        time.sleep(0.05)
    rospy.signal_shutdown("terminated")


if __name__ == "__main__":
    main()
