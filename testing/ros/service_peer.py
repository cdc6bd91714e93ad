#!/usr/bin/python3
"""rospy service server and client: independent TCPROS peers of the agent's
service client and server.

  service_peer.py serve NAME
      serves std_srvs/SetBool on /peer/set_bool (data true: success with
      the message "on"; data false: the failure "refused by peer") and
      std_srvs/Trigger on /peer/trigger (another MD5); prints "ready" once
      both are registered; SIGTERM ends it
  service_peer.py call NAME SERVICE DATA...
      calls the std_srvs/SetBool service once per DATA ("true" or "false")
      and prints "ok SUCCESS MESSAGE" or "error TEXT" for each

Run with Debian's /usr/bin/python3, which sees rospy and std_srvs; the ROS
environment comes from the caller.
"""

import signal
import sys
import time

import rospy
from std_srvs.srv import SetBool, SetBoolResponse, Trigger, TriggerResponse


def say(*words):
    sys.stdout.write(" ".join(words) + "\n")
    sys.stdout.flush()


stopping = False


def serve():
    def set_bool(request):
        if not request.data:
            raise rospy.ServiceException("refused by peer")
        return SetBoolResponse(success=True, message="on")

    rospy.Service("/peer/set_bool", SetBool, set_bool)
    rospy.Service("/peer/trigger", Trigger, lambda _: TriggerResponse(success=True, message="triggered"))
    say("ready")
    while not stopping and not rospy.is_shutdown():
        time.sleep(0.05)


def call(service, values):
    rospy.wait_for_service(service, timeout=20)
    proxy = rospy.ServiceProxy(service, SetBool)
    for value in values:
        try:
            answer = proxy(value == "true")
            say("ok", str(answer.success), answer.message)
        except rospy.ServiceException as e:
            say("error", str(e))


def main():
    mode, node = sys.argv[1], sys.argv[2]
    rospy.init_node(node, anonymous=False, disable_signals=True)

    def stop(*_):
        global stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)
    if mode == "serve":
        serve()
    else:
        call(sys.argv[3], sys.argv[4:])
    rospy.signal_shutdown("done")


if __name__ == "__main__":
    main()
